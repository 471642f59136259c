// qormarshal for browsers and Node.js: calls, notifications, streams and pushes to a qormarshal
// server over WebSocket, TCP, TLS or a local socket.
export { Client, Stream, CallOptions, options } from './client.js';
export type { ClientOptions, CallSettings, PushHandler } from './client.js';
export type { Connection, ConnectOptions, WebSocketConstructor } from './connection.js';
export { parseAddress } from './address.js';
export type { Address } from './address.js';
export {
  RemoteError, HANDLER_EXCEPTION, CONNECTION_TERMINATED, UNKNOWN_REQUEST, PARAMETER_COUNT,
  ARGUMENT_CONVERSION, TIMEOUT,
} from './errors.js';
export { DEFAULT_MAX_MESSAGE_BYTES, FrameDecoder, encodeMessage, decodeMessage, frame } from './framing.js';
