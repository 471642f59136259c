// What the client needs of a connection: whole messages in both directions and one end.

export interface Connection {
  /** Sends one message (JSON text + NUL); false when the connection is already gone. */
  send(message: Uint8Array): boolean;
  /** Ends the connection; `onClose` follows once. */
  close(): void;
  /** Set by the client before any message can arrive. */
  onMessage: (message: Uint8Array) => void;
  /** Called once, with why the connection ended. */
  onClose: (reason: string) => void;
}

export interface ConnectOptions {
  /** Milliseconds for the connection (and a TLS handshake) to be up; default 10,000. */
  connectTimeout?: number;
  /** Largest message sent or accepted, in bytes; default 64 MiB. */
  maxMessageBytes?: number;
  /**
   * The WebSocket class for ws:// and wss:// where the runtime has none of its own (Node.js 20
   * without --experimental-websocket: pass a compatible implementation).
   */
  WebSocket?: WebSocketConstructor;
  /** Node.js only: options for tls:// connections (ca, cert, key, servername, ...). */
  tls?: Record<string, unknown>;
}

export type WebSocketConstructor = new (url: string, protocols?: string | string[]) => WebSocket;
