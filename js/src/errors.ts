// The library's error codes, the same on every client (C++, Python, this one).

/** The handler failed with an exception before answering. */
export const HANDLER_EXCEPTION = -10000;
/** The connection ended before the answer (the client's own report, never sent). */
export const CONNECTION_TERMINATED = -10001;
/** No handler under the method name, or a notification handler called as a request. */
export const UNKNOWN_REQUEST = -10002;
/** `params` has the wrong number of elements. */
export const PARAMETER_COUNT = -10003;
/** An element of `params` has the wrong type. */
export const ARGUMENT_CONVERSION = -10004;
/** No answer within the deadline (the client's own report, never sent). */
export const TIMEOUT = -10005;

/**
 * A call that failed: the server's error object (`code`, `message` and, for requests, the
 * request's text as the server received it), or the client's own report with -10001 or -10005.
 */
export class RemoteError extends Error {
  readonly code: number;
  readonly originalRequest: string | undefined;

  constructor(code: number, message: string, originalRequest?: string) {
    super(message);
    this.name = 'RemoteError';
    this.code = code;
    this.originalRequest = originalRequest;
  }

  override toString(): string {
    return `error ${this.code}: ${this.message}`;
  }
}

export function connectionTerminated(detail?: string): RemoteError {
  return new RemoteError(CONNECTION_TERMINATED, detail ? `RPC connection terminated (${detail})` : 'RPC connection terminated');
}

export function timedOut(): RemoteError {
  return new RemoteError(TIMEOUT, 'Request timed out');
}
