"""The asyncio client, and the connection core the blocking client runs on its own loop."""

from __future__ import annotations

import asyncio
import collections
import inspect
import logging
import ssl as _ssl
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from types import TracebackType
from typing import Any, Final

from . import wire
from .errors import CallTimeoutError, ConnectionTerminatedError, RemoteError, StreamOverflowError
from .wire import JSON, AddressLike, Outcome

log = logging.getLogger("qormarshal")

PushHandler = Callable[..., Awaitable[None] | None]

#: Unread responses one stream holds before it fails with StreamOverflowError.
DEFAULT_STREAM_BUFFER: Final = 65536
DEFAULT_CONNECT_TIMEOUT: Final = 10.0


def _describe(timeout: float) -> str:
    return f"{timeout * 1000:.0f} ms" if timeout < 1 else f"{timeout:g} s"


async def open_stream(
    address: AddressLike,
    *,
    ssl: _ssl.SSLContext | None,
    server_hostname: str | None,
    connect_timeout: float | None,
) -> tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    """A connected stream pair; TLS (handshake included) within connect_timeout."""
    addr = wire.parse_address(address)
    try:
        async with asyncio.timeout(connect_timeout):
            if addr.path is not None:
                # A local socket has no host name to verify unless the caller names one.
                hostname = server_hostname if ssl is not None else None
                if ssl is not None and hostname is None and ssl.check_hostname:
                    raise ValueError("a TLS connection over a local socket needs server_hostname")
                return await asyncio.open_unix_connection(addr.path, ssl=ssl, server_hostname=hostname)
            hostname = (server_hostname or addr.host) if ssl is not None else None
            return await asyncio.open_connection(addr.host, addr.port, ssl=ssl, server_hostname=hostname)
    except TimeoutError:
        raise CallTimeoutError(f"cannot connect to {addr} within {_describe(connect_timeout or 0)}") from None


class _StreamState:
    def __init__(self, limit: int) -> None:
        self.items: collections.deque[Outcome] = collections.deque()
        self.limit = limit
        self.wakeup = asyncio.Event()
        self.overflowed = False


class AsyncClient:
    """One connection to a qormarshal server, used from one event loop.

    Push handlers given to :meth:`connect` are in place before the first message is read, so
    pushes sent as the session starts reach them. A handler may be a coroutine function.
    """

    def __init__(
        self,
        reader: asyncio.StreamReader,
        writer: asyncio.StreamWriter,
        *,
        timeout: float | None = None,
        push_handlers: Mapping[str, PushHandler] | None = None,
        max_message_bytes: int = wire.DEFAULT_MAX_MESSAGE_BYTES,
        stream_buffer: int = DEFAULT_STREAM_BUFFER,
    ) -> None:
        self._reader = reader
        self._writer = writer
        self.timeout = timeout
        self.max_message_bytes = max_message_bytes
        self.stream_buffer = stream_buffer
        self._push_handlers: dict[str, PushHandler] = dict(push_handlers or {})
        self._pending: dict[int, asyncio.Future[Outcome]] = {}
        self._streams: dict[int, _StreamState] = {}
        self._tasks: set[asyncio.Task[Any]] = set()
        self._closed = False
        self._close_reason = "RPC connection terminated"
        self._loop = asyncio.get_running_loop()
        self._read_task = self._loop.create_task(self._read_loop())

    @classmethod
    async def connect(
        cls,
        address: AddressLike,
        *,
        ssl: _ssl.SSLContext | None = None,
        server_hostname: str | None = None,
        connect_timeout: float | None = DEFAULT_CONNECT_TIMEOUT,
        timeout: float | None = None,
        push_handlers: Mapping[str, PushHandler] | None = None,
        max_message_bytes: int = wire.DEFAULT_MAX_MESSAGE_BYTES,
        stream_buffer: int = DEFAULT_STREAM_BUFFER,
    ) -> AsyncClient:
        """Connects to ``HOST:PORT``, ``[IPV6]:PORT``, a ``(host, port)`` tuple or a local socket path.

        ``timeout`` is the default deadline of calls and the idle limit of streams (None: none).
        """
        reader, writer = await open_stream(
            address, ssl=ssl, server_hostname=server_hostname, connect_timeout=connect_timeout
        )
        return cls(
            reader,
            writer,
            timeout=timeout,
            push_handlers=push_handlers,
            max_message_bytes=max_message_bytes,
            stream_buffer=stream_buffer,
        )

    # ---------------------------------------------------------------- calls

    @property
    def closed(self) -> bool:
        return self._closed

    def on_push(self, method: str) -> Callable[[PushHandler], PushHandler]:
        """Decorator: handle pushes of ``method`` (called with the push's parameters)."""

        def register(handler: PushHandler) -> PushHandler:
            self._push_handlers[method] = handler
            return handler

        return register

    def remove_push_handler(self, method: str) -> None:
        self._push_handlers.pop(method, None)

    async def call(self, method: str, *params: JSON, timeout: float | None = None) -> JSON:
        """The result of ``method(*params)``; raises RemoteError, CallTimeoutError or ConnectionTerminatedError."""
        deadline = self.timeout if timeout is None else timeout
        id_ = wire.next_id()
        future: asyncio.Future[Outcome] = self._loop.create_future()
        self._pending[id_] = future
        try:
            await self._send(wire.request(method, wire.check_params(params), id_))
            try:
                async with asyncio.timeout(deadline):
                    outcome = await future
            except TimeoutError:
                if future.done() and not future.cancelled():
                    outcome = future.result()
                else:
                    raise CallTimeoutError(
                        f"no reply to {method!r} within {_describe(deadline or 0)} (request #{id_} forgotten)"
                    ) from None
        finally:
            self._pending.pop(id_, None)
            # A send that failed ended the connection, which also failed this future: its error
            # is the one raised, so the future's own is read here rather than reported as lost.
            if future.done() and not future.cancelled():
                future.exception()
        if outcome.ok:
            return outcome.result
        raise RemoteError(outcome.code, outcome.message, outcome.original_request)

    async def notify(self, method: str, *params: JSON) -> None:
        """Sends a notification; nothing is answered."""
        await self._send(wire.notification(method, wire.check_params(params)))

    def stream(self, method: str, *params: JSON, timeout: float | None = None) -> AsyncStream:
        """An extended request, sent on entry (``async with``) or at the first iteration.

        ``timeout`` bounds the wait for each response. Leaving the ``async with`` block (or
        :meth:`AsyncStream.aclose`) completes the request: later responses are dropped.
        """
        return AsyncStream(self, method, wire.check_params(params), self.timeout if timeout is None else timeout)

    async def close(self) -> None:
        """Closes the connection; calls still waiting fail with ConnectionTerminatedError."""
        if not self._closed:
            self._terminate("connection closed by the client")
        self._read_task.cancel()
        await asyncio.gather(self._read_task, return_exceptions=True)
        try:
            async with asyncio.timeout(5):
                await self._writer.wait_closed()
        except (OSError, TimeoutError, _ssl.SSLError):
            pass
        for task in list(self._tasks):
            task.cancel()

    async def __aenter__(self) -> AsyncClient:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

    # ---------------------------------------------------------------- internals

    async def _send(self, message: wire.Message) -> None:
        if self._closed:
            raise ConnectionTerminatedError(self._close_reason)
        self._writer.write(wire.encode(message))
        try:
            await self._writer.drain()
        except (ConnectionError, _ssl.SSLError) as e:
            self._terminate(f"connection lost: {e}")
            raise ConnectionTerminatedError(self._close_reason) from None

    def _terminate(self, reason: str) -> None:
        if self._closed:
            return
        self._closed = True
        self._close_reason = reason
        try:
            self._writer.close()
        except (OSError, RuntimeError):
            pass
        for future in self._pending.values():
            if not future.done():
                future.set_exception(ConnectionTerminatedError(reason))
        self._pending.clear()
        for state in self._streams.values():
            state.wakeup.set()
        # Streams see the end through _closed; their states stay until they complete.

    async def _read_loop(self) -> None:
        reason = "RPC connection terminated"
        try:
            while True:
                try:
                    body = await wire.read_body(self._reader, self.max_message_bytes)
                except wire.FrameTooLarge as e:
                    reason = str(e)
                    log.warning("%s; closing", reason)
                    break
                message = wire.decode(body)
                if message is None:
                    log.warning("dropped a message that is not one JSON object")
                    continue
                self._dispatch(message)
        except asyncio.IncompleteReadError:
            reason = "RPC connection terminated"
        except (ConnectionError, OSError, _ssl.SSLError) as e:
            reason = f"RPC connection terminated: {e}"
        except asyncio.CancelledError:
            self._terminate(self._close_reason if self._closed else "connection closed by the client")
            raise
        self._terminate(reason)

    def _dispatch(self, message: wire.Message) -> None:
        kind = wire.client_kind(message)
        if kind == "response":
            id_ = message["id"]
            future = self._pending.get(id_) if wire.is_integer(id_) else None
            if future is not None and not future.done():
                future.set_result(wire.read_outcome(message))
        elif kind == "extended_response":
            xid = message["xid"]
            state = self._streams.get(xid) if wire.is_integer(xid) else None
            if state is None or state.overflowed:
                return  # completed: late responses are dropped
            if len(state.items) >= state.limit:
                state.overflowed = True
                state.items.clear()
            else:
                state.items.append(wire.read_outcome(message))
            state.wakeup.set()
        elif kind == "push":
            self._dispatch_push(message)
        else:
            log.warning("rejected a message that is neither a response nor a push")

    def _dispatch_push(self, message: wire.Message) -> None:
        method, params = message.get("method"), message.get("params")
        if not isinstance(method, str) or not isinstance(params, list):
            log.warning("dropped a push without a method name or a params array")
            return
        handler = self._push_handlers.get(method)
        if handler is None:
            log.debug("no handler for push %r", method)
            return
        try:
            outcome = handler(*params)
        except Exception:
            log.exception("push handler for %r failed", method)
            return
        if inspect.isawaitable(outcome):
            task = self._loop.create_task(self._await_push(method, outcome))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    @staticmethod
    async def _await_push(method: str, outcome: Awaitable[None]) -> None:
        try:
            await outcome
        except Exception:
            log.exception("push handler for %r failed", method)

    async def _open_stream(self, method: str, params: list[JSON]) -> tuple[int, _StreamState]:
        xid = wire.next_id()
        state = _StreamState(self.stream_buffer)
        self._streams[xid] = state
        try:
            await self._send(wire.extended_request(method, params, xid))
        except BaseException:
            self._streams.pop(xid, None)
            raise
        return xid, state

    def _complete(self, xid: int) -> None:
        self._streams.pop(xid, None)


class AsyncStream(AsyncIterator[JSON]):
    """The responses of one extended request, in arrival order.

    An error response is raised as RemoteError; iterating on afterwards reads the responses
    that follow it. The end of the connection raises ConnectionTerminatedError once the
    responses that arrived before it are read.
    """

    def __init__(self, client: AsyncClient, method: str, params: list[JSON], timeout: float | None) -> None:
        self._client = client
        self.method = method
        self._params = params
        self.timeout = timeout
        self._xid: int | None = None
        self._state: _StreamState | None = None
        self._completed = False

    @property
    def xid(self) -> int | None:
        """The request's xid once sent."""
        return self._xid

    async def start(self) -> None:
        if self._state is None and not self._completed:
            self._xid, self._state = await self._client._open_stream(self.method, self._params)

    def complete(self) -> None:
        """Forgets the request locally; the server is not told (the wire has no message for it)."""
        self._completed = True
        if self._xid is not None:
            self._client._complete(self._xid)

    async def aclose(self) -> None:
        self.complete()

    def __del__(self) -> None:
        # A stream dropped without leaving its block stops collecting responses all the same.
        if not self._completed and self._xid is not None:
            self._client._complete(self._xid)

    async def __aenter__(self) -> AsyncStream:
        await self.start()
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        self.complete()

    def __aiter__(self) -> AsyncStream:
        return self

    async def __anext__(self) -> JSON:
        if self._completed:
            raise StopAsyncIteration
        await self.start()
        state = self._state
        assert state is not None
        try:
            async with asyncio.timeout(self.timeout):
                while not state.items and not state.overflowed and not self._client.closed:
                    state.wakeup.clear()
                    await state.wakeup.wait()
        except TimeoutError:
            raise CallTimeoutError(
                f"no response to {self.method!r} for {_describe(self.timeout or 0)} (extended request #{self._xid})"
            ) from None
        if state.overflowed:
            self.complete()
            raise StreamOverflowError(
                f"more than {state.limit} unread responses to {self.method!r}: the request was completed"
            )
        if not state.items:
            self.complete()
            raise ConnectionTerminatedError(self._client._close_reason)
        outcome = state.items.popleft()
        if outcome.ok:
            return outcome.result
        raise RemoteError(outcome.code, outcome.message, outcome.original_request)


__all__ = ["AsyncClient", "AsyncStream", "DEFAULT_STREAM_BUFFER", "DEFAULT_CONNECT_TIMEOUT"]
