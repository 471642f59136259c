// TCP, TLS and local sockets in Node.js: length-prefixed messages over node:net and node:tls.
// Loaded only when such an address is used, so a page never asks for node:net.
import * as net from 'node:net';
import * as tls from 'node:tls';
import type { Address } from './address.js';
import type { Connection, ConnectOptions } from './connection.js';
import { DEFAULT_MAX_MESSAGE_BYTES, FrameDecoder, frame } from './framing.js';

export function openSocket(address: Exclude<Address, { kind: 'ws' }>, options: ConnectOptions): Promise<Connection> {
  const max = options.maxMessageBytes ?? DEFAULT_MAX_MESSAGE_BYTES;
  const connectTimeout = options.connectTimeout ?? 10000;
  return new Promise((resolve, reject) => {
    let socket: net.Socket;
    const ready = address.kind === 'tls' ? 'secureConnect' : 'connect';
    if (address.kind === 'unix') {
      socket = net.connect({ path: address.path });
    } else if (address.kind === 'tls') {
      socket = tls.connect({ host: address.host, port: address.port, servername: address.host,
                             ...(options.tls ?? {}) } as tls.ConnectionOptions);
    } else {
      socket = net.connect({ host: address.host, port: address.port });
    }
    socket.setNoDelay(true);
    let open = false;
    let ended = false;
    const decoder = new FrameDecoder(max);
    const connection: Connection = {
      send(message) {
        if (ended || socket.destroyed) return false;
        socket.write(frame(message));
        return true;
      },
      close() { socket.destroy(); end('closed by this client'); },
      onMessage: () => {},
      onClose: () => {},
    };
    const end = (reason: string) => {
      if (ended) return;
      ended = true;
      clearTimeout(timer);
      socket.destroy();
      if (open) connection.onClose(reason);
      else reject(new Error(`cannot connect to ${address.text}: ${reason}`));
    };
    const timer = setTimeout(() => end(`no connection within ${connectTimeout} ms`), connectTimeout);
    socket.once(ready, () => {
      open = true;
      clearTimeout(timer);
      resolve(connection);
    });
    socket.on('data', (chunk: Buffer) => {
      let messages: Uint8Array[];
      try {
        messages = decoder.push(new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.length));
      } catch (e) {
        end((e as Error).message);
        return;
      }
      for (const m of messages) {
        if (ended) return;
        connection.onMessage(m);
      }
    });
    socket.on('error', (e: Error) => end(e.message));
    socket.on('close', () => end('the server closed the connection'));
  });
}
