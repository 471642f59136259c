// ws:// and wss://: one message per binary WebSocket message, in browsers and in any runtime
// with a standard WebSocket class.
import type { Connection, ConnectOptions } from './connection.js';
import { DEFAULT_MAX_MESSAGE_BYTES } from './framing.js';

const encoder = new TextEncoder();

export function openWebSocket(url: string, options: ConnectOptions): Promise<Connection> {
  const Impl = options.WebSocket ?? (globalThis as { WebSocket?: ConnectOptions['WebSocket'] }).WebSocket;
  if (!Impl) {
    return Promise.reject(new Error('this runtime has no WebSocket: pass one as the WebSocket option'));
  }
  const max = options.maxMessageBytes ?? DEFAULT_MAX_MESSAGE_BYTES;
  const connectTimeout = options.connectTimeout ?? 10000;
  return new Promise((resolve, reject) => {
    const ws = new Impl(url);
    ws.binaryType = 'arraybuffer';
    let open = false;
    let ended = false;
    const connection: Connection = {
      send(message) {
        if (ended || ws.readyState !== 1) return false;
        ws.send(message);
        return true;
      },
      close() { ws.close(1000); },
      onMessage: () => {},
      onClose: () => {},
    };
    const end = (reason: string) => {
      if (ended) return;
      ended = true;
      clearTimeout(timer);
      if (open) connection.onClose(reason);
      else reject(new Error(`cannot connect to ${url}: ${reason}`));
    };
    const timer = setTimeout(() => {
      end(`no connection within ${connectTimeout} ms`);
      ws.close();
    }, connectTimeout);
    ws.onopen = () => {
      open = true;
      clearTimeout(timer);
      resolve(connection);
    };
    ws.onmessage = (event: MessageEvent) => {
      const data = event.data;
      const bytes = typeof data === 'string' ? encoder.encode(data)
                  : data instanceof ArrayBuffer ? new Uint8Array(data) : undefined;
      if (!bytes) return;
      if (bytes.length > max) {
        end(`the server sent a message of ${bytes.length} bytes, over the limit of ${max} bytes`);
        ws.close(1009);
        return;
      }
      connection.onMessage(bytes);
    };
    ws.onerror = () => end('WebSocket error');
    ws.onclose = (event: CloseEvent) => end(event.reason || `closed (code ${event.code})`);
  });
}
