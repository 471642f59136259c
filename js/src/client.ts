// The client: requests answered once, notifications, extended requests read as async
// iterators, and pushes, over any Connection.
//
// Every call ends exactly once: with its result, or rejected with a RemoteError (the server's
// error, -10001 when the connection ends first, -10005 when its deadline passes first), or with
// the reason of the AbortSignal that cancelled it. Cancelling, timing out and ending a stream are
// local, as on every qormarshal client: the wire has no cancel message, so the id is forgotten
// and what still arrives for it is dropped.
import { parseAddress } from './address.js';
import type { Connection, ConnectOptions } from './connection.js';
import { RemoteError, connectionTerminated, timedOut, CONNECTION_TERMINATED } from './errors.js';
import { DEFAULT_MAX_MESSAGE_BYTES, decodeMessage, encodeMessage } from './framing.js';
import { openWebSocket } from './websocket.js';

export interface ClientOptions extends ConnectOptions {
  /** Default deadline of every call and of every wait for a stream's next response, in ms. */
  timeout?: number;
  /** Unread responses one stream keeps before it fails with -10001; default 65,536. */
  streamBuffer?: number;
  /** Where a push handler's exception goes; default console.error. */
  onHandlerError?: (error: unknown, method: string) => void;
}

/** What one call may be given beside its parameters. */
export interface CallSettings {
  /** Deadline in ms (for a stream: of each wait for the next response); overrides the client's. */
  timeout?: number;
  /** Aborting forgets the call; its promise (or the stream's next()) rejects with the reason. */
  signal?: AbortSignal;
}

/**
 * Options as the last argument of call() and stream(). They are marked by their class, so an
 * object parameter of the remote method is never taken for them: `call('m', {timeout: 1})`
 * sends the object, `call('m', options({timeout: 1}))` sets the deadline.
 */
export class CallOptions implements CallSettings {
  timeout?: number;
  signal?: AbortSignal;

  constructor(settings: CallSettings = {}) {
    if (settings.timeout !== undefined) this.timeout = settings.timeout;
    if (settings.signal !== undefined) this.signal = settings.signal;
  }
}

/** Shorthand for new CallOptions(settings). */
export function options(settings: CallSettings): CallOptions {
  return new CallOptions(settings);
}

export type PushHandler = (...params: any[]) => unknown;

const DEFAULT_STREAM_BUFFER = 65536;

// Ids name one call within the page or process, as on the other clients: from 2 up.
let lastId = 1;
function takeId(): number {
  lastId = lastId >= 0x7fffffff ? 2 : lastId + 1;
  return lastId;
}

function checkTimeout(timeout: number | undefined): number | undefined {
  if (timeout !== undefined && !(typeof timeout === 'number' && timeout >= 0 && Number.isFinite(timeout))) {
    throw new RangeError(`bad timeout ${String(timeout)}: a number of milliseconds, 0 or more`);
  }
  return timeout;
}

function splitOptions(args: unknown[]): [unknown[], CallSettings] {
  const last = args[args.length - 1];
  return last instanceof CallOptions ? [args.slice(0, -1), last] : [args, {}];
}

// The error object of a response; a code wider than 32 bits reads as its low 32 bits, as the
// C++ client reads it.
function errorOf(value: unknown): RemoteError {
  if (value !== null && typeof value === 'object') {
    const e = value as { code?: unknown; message?: unknown; originalRequest?: unknown };
    const code = typeof e.code === 'number' && Number.isInteger(e.code) ? Number(BigInt.asIntN(32, BigInt(e.code))) : 0;
    const message = typeof e.message === 'string' ? e.message : JSON.stringify(value);
    const original = typeof e.originalRequest === 'string' ? e.originalRequest.replace(/\0$/, '') : undefined;
    return new RemoteError(code, message, original);
  }
  return new RemoteError(0, JSON.stringify(value));
}

interface Pending {
  settle(error: RemoteError | undefined, result?: unknown): void;
}

type Outcome = { ok: true; value: unknown } | { ok: false; error: unknown };

/**
 * The responses of one extended request, in order. `for await` reads them; leaving the loop
 * (break, return, an exception) completes the request. An error response is thrown by the loop
 * and completes the request too.
 */
export class Stream<T = unknown> implements AsyncIterableIterator<T> {
  /** The request's xid. */
  readonly xid: number;
  private readonly queue: Outcome[] = [];
  private waiter: { resolve(r: IteratorResult<T>): void; reject(e: unknown): void } | undefined;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private ended = false;     // no more responses will be queued
  private failure: unknown;  // what the reader gets once the queue is empty, if set

  /** @internal */
  constructor(private readonly client: Client, xid: number, private readonly timeout: number | undefined,
              private readonly limit: number, private readonly signal: AbortSignal | undefined) {
    this.xid = xid;
    signal?.addEventListener('abort', this.onAbort, { once: true });
  }

  [Symbol.asyncIterator](): this {
    return this;
  }

  next(): Promise<IteratorResult<T>> {
    const item = this.queue.shift();
    if (item) {
      if (item.ok) return Promise.resolve({ done: false, value: item.value as T });
      this.complete();
      return Promise.reject(item.error);
    }
    if (this.ended) {
      return this.failure !== undefined ? Promise.reject(this.failure) : Promise.resolve({ done: true, value: undefined });
    }
    if (this.waiter) return Promise.reject(new Error('next() called again before the previous one settled'));
    return new Promise((resolve, reject) => {
      this.waiter = { resolve, reject };
      if (this.timeout !== undefined) {
        this.timer = setTimeout(() => this.fail(timedOut()), this.timeout);
      }
    });
  }

  return(): Promise<IteratorResult<T>> {
    this.complete();
    return Promise.resolve({ done: true, value: undefined });
  }

  /** Forgets the request: responses still arriving are dropped; a waiting next() ends the loop. */
  complete(): void {
    this.finish(undefined);
  }

  /** @internal */
  deliver(outcome: Outcome): void {
    if (this.ended) return;
    if (this.waiter) {
      const w = this.waiter;
      this.waiter = undefined;
      clearTimeout(this.timer);
      if (outcome.ok) {
        w.resolve({ done: false, value: outcome.value as T });
      } else {
        this.finish(undefined);
        w.reject(outcome.error);
      }
      return;
    }
    if (this.queue.length >= this.limit) {
      this.fail(new RemoteError(CONNECTION_TERMINATED, `stream overflowed: ${this.limit} unread responses`));
      return;
    }
    this.queue.push(outcome);
  }

  /** @internal Ends the stream with an error for its reader once the queue is read. */
  fail(error: unknown): void {
    this.finish(error);
  }

  private readonly onAbort = () => {
    this.queue.length = 0;
    this.fail(this.signal?.reason);
  };

  private finish(error: unknown): void {
    if (this.ended) return;
    this.ended = true;
    this.failure = error;
    clearTimeout(this.timer);
    this.signal?.removeEventListener('abort', this.onAbort);
    this.client.forgetStream(this.xid);
    const w = this.waiter;
    this.waiter = undefined;
    if (w) {
      if (error !== undefined) w.reject(error); else w.resolve({ done: true, value: undefined });
    }
  }
}

export class Client {
  /** Resolves with the reason once the connection has ended. */
  readonly closed: Promise<string>;
  private readonly pending = new Map<number, Pending>();
  private readonly streams = new Map<number, Stream<unknown>>();
  private readonly pushHandlers = new Map<string, Set<PushHandler>>();
  private readonly max: number;
  private readonly timeout: number | undefined;
  private readonly streamBuffer: number;
  private readonly onHandlerError: (error: unknown, method: string) => void;
  private endReason: string | undefined;
  private resolveClosed!: (reason: string) => void;

  /**
   * Connects to a server: ws:// or wss:// (browsers and runtimes with WebSocket), or in Node.js
   * HOST:PORT, tcp://HOST:PORT, [::1]:PORT, tls://HOST:PORT and unix:PATH.
   */
  static async connect(address: string, options: ClientOptions = {}): Promise<Client> {
    const a = parseAddress(address);
    checkTimeout(options.timeout);
    const connection = a.kind === 'ws' ? await openWebSocket(a.url, options)
                                       : await (await import('./node.js')).openSocket(a, options);
    return new Client(connection, options);
  }

  /** A client over a connection made by the caller. */
  constructor(private readonly connection: Connection, options: ClientOptions = {}) {
    this.max = options.maxMessageBytes ?? DEFAULT_MAX_MESSAGE_BYTES;
    this.timeout = checkTimeout(options.timeout);
    this.streamBuffer = options.streamBuffer ?? DEFAULT_STREAM_BUFFER;
    this.onHandlerError = options.onHandlerError ??
        ((error, method) => console.error(`qormarshal: the push handler of '${method}' failed:`, error));
    this.closed = new Promise((resolve) => { this.resolveClosed = resolve; });
    connection.onMessage = (message) => this.receive(message);
    connection.onClose = (reason) => this.terminate(reason);
  }

  /** True once the connection has ended. */
  get isClosed(): boolean {
    return this.endReason !== undefined;
  }

  /**
   * The result of method(...params); a CallOptions as the last argument sets the deadline or
   * the AbortSignal of this call.
   */
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T> {
    const [params, settings] = splitOptions(args);
    return this.request<T>(method, params, settings);
  }

  /** As call(), with the parameters as one array and the settings apart. */
  request<T = unknown>(method: string, params: unknown[], settings: CallSettings = {}): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const signal = settings.signal;
      let timeout: number | undefined;
      let bytes: Uint8Array;
      const id = takeId();
      try {
        timeout = checkTimeout(settings.timeout) ?? this.timeout;
        if (signal?.aborted) throw signal.reason;
        if (this.endReason !== undefined) throw connectionTerminated(this.endReason);
        bytes = encodeMessage({ id, method, params }, this.max);
      } catch (e) {
        reject(e);
        return;
      }
      let timer: ReturnType<typeof setTimeout> | undefined;
      const settle = (error: unknown, result?: unknown) => {
        if (!this.pending.delete(id)) return;
        clearTimeout(timer);
        signal?.removeEventListener('abort', onAbort);
        if (error !== undefined) reject(error); else resolve(result as T);
      };
      const onAbort = () => settle(signal!.reason);
      this.pending.set(id, { settle });
      if (timeout !== undefined) timer = setTimeout(() => settle(timedOut()), timeout);
      signal?.addEventListener('abort', onAbort, { once: true });
      if (!this.connection.send(bytes)) settle(connectionTerminated(this.endReason));
    });
  }

  /** Sends a notification (never answered); false when the connection has ended. */
  notify(method: string, ...params: unknown[]): boolean {
    if (this.endReason !== undefined) return false;
    return this.connection.send(encodeMessage({ method, params }, this.max));
  }

  /**
   * Starts an extended request and reads its responses: `for await (const v of
   * client.stream('countdown', 3))`. A CallOptions as the last argument bounds each wait for
   * the next response or cancels the stream through its signal.
   */
  stream<T = unknown>(method: string, ...args: unknown[]): Stream<T> {
    const [params, settings] = splitOptions(args);
    const timeout = checkTimeout(settings.timeout) ?? this.timeout;
    const xid = takeId();
    const stream = new Stream<T>(this, xid, timeout, this.streamBuffer, settings.signal);
    if (settings.signal?.aborted) {
      stream.fail(settings.signal.reason);
      return stream;
    }
    let bytes: Uint8Array;
    try {
      bytes = encodeMessage({ method, params, xid }, this.max);
    } catch (e) {
      stream.fail(e);
      return stream;
    }
    if (this.endReason !== undefined) {
      stream.fail(connectionTerminated(this.endReason));
      return stream;
    }
    this.streams.set(xid, stream as Stream<unknown>);
    if (!this.connection.send(bytes)) stream.fail(connectionTerminated(this.endReason));
    return stream;
  }

  /** Calls handler(...params) for every push of method; returns what removes it again. */
  onPush(method: string, handler: PushHandler): () => void {
    let set = this.pushHandlers.get(method);
    if (!set) this.pushHandlers.set(method, set = new Set());
    set.add(handler);
    return () => {
      set!.delete(handler);
      if (!set!.size && this.pushHandlers.get(method) === set) this.pushHandlers.delete(method);
    };
  }

  /** Ends the connection: pending calls reject with -10001, streams end with it. */
  close(): Promise<string> {
    if (this.endReason === undefined) this.connection.close();
    return this.closed;
  }

  /** @internal */
  forgetStream(xid: number): void {
    this.streams.delete(xid);
  }

  private receive(bytes: Uint8Array): void {
    const m = decodeMessage(bytes);
    if (!m) return;  // not one JSON object: nothing in it can be trusted to name a call
    const hasResult = 'result' in m;
    const hasError = 'error' in m;
    if (typeof m.id === 'number' && hasResult !== hasError) {
      this.pending.get(m.id)?.settle(hasError ? errorOf(m.error) : undefined, m.result);
    } else if (typeof m.xid === 'number' && hasResult !== hasError) {
      this.streams.get(m.xid)?.deliver(hasError ? { ok: false, error: errorOf(m.error) } : { ok: true, value: m.result });
    } else if (typeof m.method === 'string' && Array.isArray(m.params) && m.id === undefined && m.xid === undefined) {
      const handlers = this.pushHandlers.get(m.method);
      if (!handlers) return;
      for (const h of [...handlers]) {
        try {
          const r = h(...m.params);
          if (r instanceof Promise) r.catch((e) => this.onHandlerError(e, m.method as string));
        } catch (e) {
          this.onHandlerError(e, m.method);
        }
      }
    }
  }

  private terminate(reason: string): void {
    if (this.endReason !== undefined) return;
    this.endReason = reason;
    for (const p of [...this.pending.values()]) p.settle(connectionTerminated(reason));
    for (const s of [...this.streams.values()]) s.fail(connectionTerminated(reason));
    this.resolveClosed(reason);
  }
}


