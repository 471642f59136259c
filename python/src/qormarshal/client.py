"""The blocking client: an AsyncClient on an event loop of its own thread."""

from __future__ import annotations

import asyncio
import concurrent.futures
import ssl as _ssl
import atexit
import os
import threading
import weakref
from collections.abc import Callable, Coroutine, Iterator, Mapping
from types import TracebackType
from typing import Any, TypeVar

from . import wire
from .errors import ConnectionTerminatedError
from .aio import (
    DEFAULT_CONNECT_TIMEOUT,
    DEFAULT_MAX_QUEUED_BYTES,
    DEFAULT_STREAM_BUFFER,
    NO_SENTINEL,
    AsyncClient,
    AsyncStream,
)
from .framing import DEFAULT_FRAME_TIMEOUT
from .wire import JSON, AddressLike

T = TypeVar("T")

SyncPushHandler = Callable[..., None]

_END = object()


class _LoopThread:
    """An event loop running on a daemon thread until stopped (at the latest at exit, so that
    no task of a client left open is destroyed pending with the interpreter)."""

    _running: weakref.WeakSet[_LoopThread] = weakref.WeakSet()

    def __init__(self, name: str) -> None:
        self.loop = asyncio.new_event_loop()
        self._pid = os.getpid()
        self._stopping = False
        self._thread = threading.Thread(target=self._run, name=name, daemon=True)
        self._thread.start()
        _LoopThread._running.add(self)

    @classmethod
    def stop_all(cls) -> None:
        for io in list(cls._running):
            io.stop(timeout=2.0)

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()
        # Whatever is left (cancelled reads, closing transports) gets to finish.
        pending = asyncio.all_tasks(self.loop)
        for task in pending:
            task.cancel()
        if pending:
            self.loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        self.loop.close()

    def in_loop_thread(self) -> bool:
        return threading.current_thread() is self._thread

    def run(self, coro: Coroutine[Any, Any, T]) -> T:
        if self.in_loop_thread():
            coro.close()
            raise RuntimeError("a blocking call from the client's own I/O thread (a push handler) would never return")
        if os.getpid() != self._pid:
            coro.close()
            # The I/O thread did not come along into the child: the call would never return.
            raise RuntimeError("a client cannot be used in a child process made by fork(): connect anew there")
        if self._stopping or not self._thread.is_alive():
            coro.close()
            raise ConnectionTerminatedError("connection closed by the client")
        future = asyncio.run_coroutine_threadsafe(coro, self.loop)
        try:
            return future.result()
        except BaseException:
            future.cancel()
            raise

    def stop(self, timeout: float = 10.0) -> None:
        # Set first: a coroutine handed to a stopped loop would never complete.
        if self._stopping or os.getpid() != self._pid:
            return
        self._stopping = True
        try:
            self.loop.call_soon_threadsafe(self.loop.stop)
        except RuntimeError:
            return  # already closed
        if not self.in_loop_thread():
            self._thread.join(timeout)


atexit.register(_LoopThread.stop_all)


class Client:
    """A blocking connection to a qormarshal server, safe to use from several threads.

    Push handlers run on the client's I/O thread, in arrival order; they must not block, nor make
    blocking calls on this client (that raises RuntimeError).
    """

    def __init__(
        self,
        address: AddressLike,
        *,
        ssl: _ssl.SSLContext | bool | None = None,
        server_hostname: str | None = None,
        connect_timeout: float | None = DEFAULT_CONNECT_TIMEOUT,
        timeout: float | None = None,
        push_handlers: Mapping[str, SyncPushHandler] | None = None,
        max_message_bytes: int = wire.DEFAULT_MAX_MESSAGE_BYTES,
        stream_buffer: int = DEFAULT_STREAM_BUFFER,
        frame_timeout: float | None = DEFAULT_FRAME_TIMEOUT,
        max_queued_bytes: int = DEFAULT_MAX_QUEUED_BYTES,
        max_message_nodes: int = wire.DEFAULT_MAX_MESSAGE_NODES,
    ) -> None:
        self._io = _LoopThread("qormarshal-client")
        try:
            self._client: AsyncClient = self._io.run(
                AsyncClient.connect(
                    address,
                    ssl=ssl,
                    server_hostname=server_hostname,
                    connect_timeout=connect_timeout,
                    timeout=timeout,
                    push_handlers=push_handlers,
                    max_message_bytes=max_message_bytes,
                    stream_buffer=stream_buffer,
                    frame_timeout=frame_timeout,
                    max_queued_bytes=max_queued_bytes,
                    max_message_nodes=max_message_nodes,
                )
            )
        except BaseException:
            self._io.stop()
            raise

    @property
    def closed(self) -> bool:
        return self._client.closed

    @property
    def timeout(self) -> float | None:
        return self._client.timeout

    @timeout.setter
    def timeout(self, value: float | None) -> None:
        self._client.timeout = value

    def on_push(self, method: str) -> Callable[[SyncPushHandler], SyncPushHandler]:
        """Decorator: handle pushes of ``method`` (called with the push's parameters)."""

        def register(handler: SyncPushHandler) -> SyncPushHandler:
            self._io.loop.call_soon_threadsafe(self._client.on_push(method), handler)
            return handler

        return register

    def remove_push_handler(self, method: str) -> None:
        self._io.loop.call_soon_threadsafe(self._client.remove_push_handler, method)

    def call(self, method: str, *params: JSON, timeout: float | None = None) -> JSON:
        """The result of ``method(*params)``; raises RemoteError, CallTimeoutError or ConnectionTerminatedError."""
        return self._io.run(self._client.call(method, *params, timeout=timeout))

    def notify(self, method: str, *params: JSON) -> None:
        """Sends a notification; nothing is answered."""
        self._io.run(self._client.notify(method, *params))

    def stream(self, method: str, *params: JSON, timeout: float | None = None) -> Stream:
        """An extended request; use ``with client.stream(...) as s: for value in s: ...``.

        The request is sent on entry or at the first iteration; leaving the block completes it.
        """
        return Stream(self._io, self._client.stream(method, *params, timeout=timeout))

    def collect(
        self,
        method: str,
        *params: JSON,
        count: int | None = None,
        until: Any = NO_SENTINEL,
        quiet: float | None = None,
        timeout: float | None = None,
    ) -> list[JSON]:
        """The responses of an extended request until ``count`` of them, one equal to ``until``
        (not included) or ``quiet`` seconds without one; then the request is completed."""
        return self._io.run(
            self._client.collect(method, *params, count=count, until=until, quiet=quiet, timeout=timeout)
        )

    def close(self) -> None:
        """Closes the connection and stops the I/O thread; waiting calls fail with ConnectionTerminatedError."""
        if not self._io.in_loop_thread():
            try:
                self._io.run(self._client.close())
            except (ConnectionTerminatedError, RuntimeError, concurrent.futures.CancelledError):
                pass
        self._io.stop()

    def __enter__(self) -> Client:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.close()


class Stream(Iterator[JSON]):
    """The responses of one extended request (see AsyncStream for errors and the end)."""

    def __init__(self, io: _LoopThread, stream: AsyncStream) -> None:
        self._io = io
        self._stream = stream

    @property
    def xid(self) -> int | None:
        return self._stream.xid

    def start(self) -> None:
        self._io.run(self._stream.start())

    def complete(self) -> None:
        """Forgets the request locally; later responses are dropped."""
        try:
            self._io.loop.call_soon_threadsafe(self._stream.complete)
        except RuntimeError:
            pass  # the client is closed: nothing collects responses any more

    def __enter__(self) -> Stream:
        self.start()
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.complete()

    def collect(self, *, count: int | None = None, until: Any = NO_SENTINEL, quiet: float | None = None) -> list[JSON]:
        """The responses from here on until ``count``, ``until`` or ``quiet`` (see AsyncStream.collect)."""
        return self._io.run(self._stream.collect(count=count, until=until, quiet=quiet))

    def __iter__(self) -> Stream:
        return self

    def __next__(self) -> JSON:
        value = self._io.run(self._next())
        if value is _END:
            raise StopIteration
        return value

    async def _next(self) -> Any:
        try:
            return await self._stream.__anext__()
        except StopAsyncIteration:
            return _END
