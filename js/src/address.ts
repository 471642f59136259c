// The address forms qorrpc reads: HOST:PORT, tcp://HOST:PORT, [::1]:PORT, unix:PATH,
// tls://HOST:PORT, ws://HOST:PORT/PATH and wss://HOST:PORT/PATH.

export type Address =
  | { kind: 'tcp' | 'tls'; host: string; port: number; text: string }
  | { kind: 'unix'; path: string; text: string }
  | { kind: 'ws'; url: string; text: string };

export function parseAddress(text: string): Address {
  if (text.startsWith('ws://') || text.startsWith('wss://')) {
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      throw new TypeError(`bad address '${text}': not a WebSocket URL`);
    }
    if (!url.pathname || url.pathname === '/') url.pathname = '/qormarshal';
    return { kind: 'ws', url: url.href, text };
  }
  if (text.startsWith('unix:')) {
    const path = text.slice(5);
    if (!path) throw new TypeError(`bad address '${text}': unix: needs a path`);
    return { kind: 'unix', path, text };
  }
  let kind: 'tcp' | 'tls' = 'tcp';
  let rest = text;
  if (text.startsWith('tcp://')) rest = text.slice(6);
  else if (text.startsWith('tls://')) { kind = 'tls'; rest = text.slice(6); }
  else if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) {
    throw new TypeError(`bad address '${text}': unknown scheme '${text.slice(0, text.indexOf(':'))}' ` +
                        '(tcp://, tls://, ws://, wss://, unix:PATH or HOST:PORT)');
  }
  let host: string;
  let portText: string;
  if (rest.startsWith('[')) {
    const close = rest.indexOf(']');
    if (close < 0 || rest[close + 1] !== ':') throw new TypeError(`bad address '${text}': expected [IPv6]:PORT`);
    host = rest.slice(1, close);
    portText = rest.slice(close + 2);
  } else {
    const colon = rest.lastIndexOf(':');
    if (colon <= 0) throw new TypeError(`bad address '${text}': expected HOST:PORT`);
    host = rest.slice(0, colon);
    portText = rest.slice(colon + 1);
    if (host.includes(':')) throw new TypeError(`bad address '${text}': write an IPv6 address as [ADDRESS]:PORT`);
  }
  const port = /^\d{1,5}$/.test(portText) ? Number(portText) : NaN;
  if (!(port >= 1 && port <= 65535)) throw new TypeError(`bad address '${text}': bad port '${portText}'`);
  return { kind, host, port, text };
}
