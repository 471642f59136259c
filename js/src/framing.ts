// One message is the UTF-8 text of one JSON object followed by one NUL byte. Stream sockets put
// a 4-byte big-endian length in front of each; a WebSocket carries one per binary message.

/** Largest message accepted or sent unless told otherwise: the servers' default (64 MiB). */
export const DEFAULT_MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

/** The bytes of one message: `value` as JSON text, then NUL. Throws RangeError above `max`. */
export function encodeMessage(value: unknown, max: number): Uint8Array {
  const text = JSON.stringify(value);
  const bytes = encoder.encode(text + '\0');
  if (bytes.length > max) {
    throw new RangeError(`message of ${bytes.length} bytes is over the limit of ${max} bytes ` +
                         `(maxMessageBytes; a server's QorTransportMaxMessageBytes)`);
  }
  return bytes;
}

/** The object a message holds, or undefined when it is not one JSON object in UTF-8. */
export function decodeMessage(bytes: Uint8Array): Record<string, unknown> | undefined {
  const end = bytes.length > 0 && bytes[bytes.length - 1] === 0 ? bytes.length - 1 : bytes.length;
  let value: unknown;
  try {
    value = JSON.parse(decoder.decode(bytes.subarray(0, end)));
  } catch {
    return undefined;
  }
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value as Record<string, unknown> : undefined;
}

/** The length prefix and the message, in one buffer (one write). */
export function frame(message: Uint8Array): Uint8Array {
  const out = new Uint8Array(4 + message.length);
  new DataView(out.buffer).setUint32(0, message.length, false);
  out.set(message, 4);
  return out;
}

/**
 * Splits a byte stream into messages. A length above `max` is an error before anything is
 * kept for it; a message is copied once, when it is whole.
 */
export class FrameDecoder {
  private chunks: Uint8Array[] = [];
  private buffered = 0;
  private need = -1;  // the current message's length once its prefix is in

  constructor(private readonly max: number) {}

  /** The messages that `chunk` completes; throws RangeError on an oversized length. */
  push(chunk: Uint8Array): Uint8Array[] {
    const out: Uint8Array[] = [];
    this.chunks.push(chunk);
    this.buffered += chunk.length;
    for (;;) {
      if (this.need < 0) {
        if (this.buffered < 4) break;
        const head = this.take(4);
        this.need = new DataView(head.buffer, head.byteOffset, 4).getUint32(0, false);
        if (this.need > this.max) {
          throw new RangeError(`the peer sent a message of ${this.need} bytes, over the limit of ${this.max} bytes`);
        }
      }
      if (this.buffered < this.need) break;
      out.push(this.take(this.need));
      this.need = -1;
    }
    return out;
  }

  private take(n: number): Uint8Array {
    const first = this.chunks[0]!;
    if (first.length >= n) {
      const part = first.subarray(0, n);
      if (first.length === n) this.chunks.shift(); else this.chunks[0] = first.subarray(n);
      this.buffered -= n;
      return part;
    }
    const out = new Uint8Array(n);
    let filled = 0;
    while (filled < n) {
      const c = this.chunks[0]!;
      const used = Math.min(c.length, n - filled);
      out.set(c.subarray(0, used), filled);
      filled += used;
      if (used === c.length) this.chunks.shift(); else this.chunks[0] = c.subarray(used);
    }
    this.buffered -= n;
    return out;
  }
}
