"""The framing protocol both ends run on: frames in, frames out, and the transport's limits.

One asyncio protocol per connection parses frames straight from what the socket delivers (no
task per connection, no copy for a frame that arrives whole) and enforces what a peer may cost:
the size of one message, the time the rest of a started frame may take, and the memory all
connections of one server (or all clients of the process) may hold for messages still arriving.
"""

from __future__ import annotations

import asyncio
import logging
import threading
import time
from collections.abc import Callable
from typing import Final

from .wire import HEADER_SIZE

#: The C++ transport's defaults (docs/settings.md): QorTransportFrameTimeoutMs, QorTransportMaxPartialBytes.
DEFAULT_FRAME_TIMEOUT: Final = 30.0
DEFAULT_MAX_PARTIAL_BYTES: Final = 256 * 1024 * 1024
#: A partial message up to this size is not charged to the budget (a C++ session's read buffer).
UNCHARGED_PARTIAL_BYTES: Final = 64 * 1024


def describe_seconds(seconds: float) -> str:
    return f"{seconds * 1000:.0f} ms" if seconds < 1 else f"{seconds:g} s"


class PartialBudget:
    """Bytes that several connections may hold together for messages still arriving."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self.used = 0
        self._lock = threading.Lock()  # the clients of a process share one, from their own loops

    def charge(self, delta: int) -> bool:
        """Adds ``delta`` (negative to release); False, and nothing added, when it would exceed the limit."""
        with self._lock:
            if delta > 0 and self.used + delta > self.limit:
                return False
            self.used += delta
            return True


class RateLimit(logging.Filter):
    """At most ``per_second`` records a second from one logging call site; the next record let
    through after some were held back says how many (as the C++ library's assertion reports)."""

    def __init__(self, per_second: int = 5) -> None:
        super().__init__()
        self.per_second = per_second
        self._sites: dict[tuple[str, int], list[float]] = {}  # site: [window start, count, held back]
        self._lock = threading.Lock()

    def filter(self, record: logging.LogRecord) -> bool:
        now = time.monotonic()
        with self._lock:
            site = self._sites.setdefault((record.pathname, record.lineno), [now, 0, 0])
            if now - site[0] >= 1.0:
                site[0], site[1] = now, 0
            if site[1] >= self.per_second:
                site[2] += 1
                return False
            site[1] += 1
            held, site[2] = int(site[2]), 0
        if held:
            record.msg = f"({held} more reports from here were held back) {record.msg}"
        return True


#: The package's loggers pass their records through this one limit.
REPORTS: Final = RateLimit()


class FramedProtocol(asyncio.Protocol):
    """One connection: ``on_message(body)`` for each frame's body (with its NUL), ``on_lost(reason)``
    once when it ends. Messages wait in the buffer until a receiver is attached and while reading
    is paused; a frame over ``max_message_bytes`` or too slow, or a partial message beyond the
    budget, ends the connection."""

    def __init__(
        self,
        *,
        max_message_bytes: int,
        frame_timeout: float | None,
        budget: PartialBudget | None,
    ) -> None:
        self.max_message_bytes = max_message_bytes
        self.frame_timeout = frame_timeout or None
        self.budget = budget
        self.transport: asyncio.Transport | None = None
        self.on_message: Callable[[bytes], None] | None = None
        self.on_lost: Callable[[str], None] | None = None
        self.on_made: Callable[[FramedProtocol], None] | None = None
        self._buffer = bytearray()
        self._paused = False  # by this side: no delivery
        self._reading_paused = False  # the transport's, once a paused session's buffer is full
        self._charged = 0
        self._frame_timer: asyncio.TimerHandle | None = None
        self._write_paused = False
        self._drain_waiters: list[asyncio.Future[None]] = []
        self._loop: asyncio.AbstractEventLoop | None = None
        self.lost = False
        self.close_reason: str | None = None
        #: The reason when the connection was closed for a limit the peer broke.
        self.limit_reason: str | None = None
        #: The frame that broke the size limit began as a TLS record does: the peer speaks TLS.
        self.tls_record = False
        self.lost_exc: Exception | None = None

    # ---------------------------------------------------------------- asyncio's side

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport  # type: ignore[assignment]
        self._loop = asyncio.get_running_loop()
        if self.on_made is not None:
            self.on_made(self)

    def data_received(self, data: bytes) -> None:
        if self.lost or self.close_reason is not None:
            return
        if self._buffer or self._paused or self.on_message is None:
            self._buffer += data
            if not self._paused and self.on_message is not None:
                self._deliver_buffered()
            else:
                self._after_delivery()
            return
        # Nothing buffered: frames are cut from what arrived without copying it into the buffer.
        end = self._deliver(data)
        if end < len(data):
            self._buffer += data[end:] if end else data
        self._after_delivery(frame_done=end > 0)

    def eof_received(self) -> bool | None:
        return None  # the transport closes; connection_lost reports it

    def connection_lost(self, exc: Exception | None) -> None:
        self.lost = True
        self.lost_exc = exc
        self._cancel_timer()
        self._release()
        self._buffer = bytearray()
        for waiter in self._drain_waiters:
            if not waiter.done():
                waiter.set_exception(ConnectionResetError("the connection is closed"))
        self._drain_waiters.clear()
        reason = self.close_reason
        if reason is None:
            reason = f"connection lost: {exc}" if exc is not None else "the peer closed the connection"
            self.close_reason = reason
        if self.on_lost is not None:
            self.on_lost(reason)

    def pause_writing(self) -> None:
        self._write_paused = True

    def resume_writing(self) -> None:
        self._write_paused = False
        for waiter in self._drain_waiters:
            if not waiter.done():
                waiter.set_result(None)
        self._drain_waiters.clear()

    # ---------------------------------------------------------------- the owner's side

    def attach(self, on_message: Callable[[bytes], None], on_lost: Callable[[str], None]) -> None:
        """Starts delivery (of what arrived before too) to the receiver."""
        self.on_message = on_message
        self.on_lost = on_lost
        if self.lost:
            on_lost(self.close_reason or "the peer closed the connection")
        elif self._buffer and not self._paused:
            self._deliver_buffered()

    def write(self, data: bytes) -> bool:
        """Queues data; False (nothing queued) once the connection is closing or lost, where
        asyncio would drop it with a warning of its own."""
        if self.transport is None or self.transport.is_closing():
            return False
        self.transport.write(data)
        return True

    def write_buffer_size(self) -> int:
        return self.transport.get_write_buffer_size() if self.transport is not None else 0

    async def drain(self) -> None:
        """Waits until the transport's write buffer is below its high-water mark."""
        if self.lost:
            raise ConnectionResetError("the connection is closed")
        if not self._write_paused:
            return
        assert self._loop is not None
        waiter = self._loop.create_future()
        self._drain_waiters.append(waiter)
        await waiter

    def pause(self) -> None:
        """Stops delivering. Reading goes on until UNCHARGED_PARTIAL_BYTES wait (so that the
        peer's end is still seen), then stops: the peer's further messages wait in the kernel's
        buffers."""
        if self._paused or self.lost:
            return
        self._paused = True
        self._cancel_timer()
        self._hold_back()

    def _hold_back(self) -> None:
        if (
            self._paused
            and not self._reading_paused
            and len(self._buffer) > UNCHARGED_PARTIAL_BYTES
            and self.transport is not None
            and not self.transport.is_closing()
        ):
            self._reading_paused = True
            self.transport.pause_reading()

    def resume(self) -> None:
        if not self._paused or self.lost:
            return
        self._paused = False
        if self._reading_paused:
            self._reading_paused = False
            if self.transport is not None and not self.transport.is_closing():
                self.transport.resume_reading()
        if self._buffer and self.on_message is not None:
            assert self._loop is not None
            self._loop.call_soon(self._deliver_buffered)

    @property
    def paused(self) -> bool:
        return self._paused

    def close(self, reason: str, *, abort: bool = False) -> None:
        """Ends the connection for ``reason``: what is queued is written first unless ``abort``."""
        if self.close_reason is None:
            self.close_reason = reason
        self._cancel_timer()
        if self.transport is not None:
            if abort:
                self.transport.abort()
            elif not self.transport.is_closing():
                self.transport.close()

    def _refuse(self, reason: str) -> None:
        if self.close_reason is None:
            self.limit_reason = reason
        self.close(reason, abort=True)

    # ---------------------------------------------------------------- frames

    def _deliver(self, data: bytes | bytearray) -> int:
        """Delivers the whole frames at the start of data; the offset of what is left."""
        pos, size = 0, len(data)
        limit = self.max_message_bytes
        transport = self.transport
        # Nothing is delivered once the connection is closing (a write failed, say): no answer
        # could leave, and a handler's task begun now would only be cancelled.
        while size - pos >= HEADER_SIZE and not self._paused and not (transport is not None and transport.is_closing()):
            length = int.from_bytes(data[pos : pos + HEADER_SIZE], "big")
            if length > limit:
                # A TLS record (handshake or alert, version 3.x) read as a frame header.
                self.tls_record = data[pos] in (0x15, 0x16) and data[pos + 1] == 0x03 and data[pos + 2] <= 0x04
                self._refuse(
                    f"frame of {length} bytes exceeds the limit of {limit} bytes "
                    f"(max_message_bytes, as QorTransportMaxMessageBytes)"
                )
                return size
            end = pos + HEADER_SIZE + length
            if end > size:
                break
            body = bytes(data[pos + HEADER_SIZE : end])
            pos = end
            assert self.on_message is not None
            self.on_message(body)
        return pos

    def _deliver_buffered(self) -> None:
        if self.lost or self._paused or self.on_message is None:
            return
        end = self._deliver(self._buffer)
        if end:
            del self._buffer[:end]
        self._after_delivery(frame_done=end > 0)

    def _after_delivery(self, frame_done: bool = False) -> None:
        if self.close_reason is not None:
            self._release()
            return
        if not self._buffer or self._paused:
            self._cancel_timer()
        elif frame_done or self._frame_timer is None:
            # The first bytes of a frame are here: the rest must follow in time.
            self._start_timer()
        held = len(self._buffer) if len(self._buffer) > UNCHARGED_PARTIAL_BYTES and not self._paused else 0
        self._charge(held)
        self._hold_back()

    def _charge(self, held: int) -> None:
        if self.budget is None or held == self._charged:
            return
        if not self.budget.charge(held - self._charged):
            self._refuse(
                f"partial messages would hold more than {self.budget.limit} bytes "
                f"(max_partial_bytes, as QorTransportMaxPartialBytes)"
            )
            self._release()
            return
        self._charged = held

    def _release(self) -> None:
        if self.budget is not None and self._charged:
            self.budget.charge(-self._charged)
        self._charged = 0

    def _start_timer(self) -> None:
        if self.frame_timeout is None or self._loop is None:
            return
        self._cancel_timer()
        self._frame_timer = self._loop.call_later(self.frame_timeout, self._frame_expired)

    def _cancel_timer(self) -> None:
        if self._frame_timer is not None:
            self._frame_timer.cancel()
            self._frame_timer = None

    def _frame_expired(self) -> None:
        self._frame_timer = None
        if self._buffer and not self._paused and not self.lost:
            self._refuse(
                f"a frame did not arrive whole within {describe_seconds(self.frame_timeout or 0)} "
                f"(frame_timeout, as QorTransportFrameTimeoutMs)"
            )


def cancelled_from_outside() -> bool:
    """In an ``except CancelledError``: whether the running task itself is being cancelled (rather
    than the code it ran raising CancelledError of its own)."""
    task = asyncio.current_task()
    return task is not None and task.cancelling() > 0
