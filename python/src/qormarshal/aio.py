"""The asyncio client, and the connection core the blocking client runs on its own loop."""

from __future__ import annotations

import asyncio
import collections
import inspect
import logging
import socket
import ssl as _ssl
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from types import TracebackType
from typing import Any, Final

from . import wire
from .errors import (
    CallTimeoutError,
    ConnectFailedError,
    ConnectionTerminatedError,
    ConnectTimeoutError,
    QorMarshalError,
    RemoteError,
    SendQueueFullError,
    StreamOverflowError,
)
from .framing import (
    DEFAULT_FRAME_TIMEOUT,
    DEFAULT_MAX_PARTIAL_BYTES,
    FramedProtocol,
    REPORTS,
    PartialBudget,
    cancelled_from_outside,
    describe_seconds,
)
from .wire import JSON, AddressLike, Outcome

log = logging.getLogger("qormarshal")
log.addFilter(REPORTS)

PushHandler = Callable[..., Awaitable[None] | None]

#: Unread responses one stream holds before it fails with StreamOverflowError.
DEFAULT_STREAM_BUFFER: Final = 65536
DEFAULT_CONNECT_TIMEOUT: Final = 10.0
#: ``until`` not given to collect.
NO_SENTINEL: Final[Any] = object()


#: The bytes a client may have waiting to be written (QorTransportMaxQueuedBytes).
DEFAULT_MAX_QUEUED_BYTES: Final = 256 * 1024 * 1024

#: The clients of a process share one budget for partial messages, as the sessions of one C++ transport do.
CLIENT_PARTIAL_BUDGET: Final = PartialBudget(DEFAULT_MAX_PARTIAL_BYTES)

def client_tls_context(
    cafile: str | None = None,
    *,
    capath: str | None = None,
    certfile: str | None = None,
    keyfile: str | None = None,
) -> _ssl.SSLContext:
    """A client context that verifies the server's certificate and host name, TLS 1.2 or later.

    Names are checked against the certificate's subject alternative names only, never its
    subject's common name. ``certfile`` (and ``keyfile``) give a client certificate.
    """
    ctx = _ssl.create_default_context(cafile=cafile, capath=capath)
    ctx.minimum_version = _ssl.TLSVersion.TLSv1_2
    ctx.hostname_checks_common_name = False
    if certfile is not None:
        ctx.load_cert_chain(certfile, keyfile)
    return ctx


_CERTIFICATE_ALERTS: Final = {
    "certificate required",
    "unknown CA",
    "bad certificate",
    "certificate expired",
    "certificate revoked",
    "certificate unknown",
    "unsupported certificate",
    "access denied",
}


# X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, _SELF_SIGNED_CERT_IN_CHAIN, _UNABLE_TO_GET_ISSUER_CERT_LOCALLY
_UNKNOWN_ISSUER: Final = {18, 19, 20}


def _refusal(alert: str) -> str:
    hint = " (give client_tls_context certfile= and keyfile=)" if alert == "certificate required" else ""
    return f"the server refused our certificate: {alert}{hint}"


def _tls_alert(e: BaseException | None) -> str | None:
    """The TLS alert an ssl error reports having received, in words (``unknown CA``), or None."""
    reason = getattr(e, "reason", None) if isinstance(e, _ssl.SSLError) else None
    if not isinstance(reason, str) or "ALERT_" not in reason:
        return None
    words = reason.split("ALERT_", 1)[1].replace("_", " ").lower()
    return words.replace(" ca", " CA") if words.endswith(" ca") else words


def _failure(e: BaseException) -> str:
    """What went wrong in a connect, in words (the OS's or OpenSSL's reason included)."""
    if isinstance(e, _ssl.SSLCertVerificationError):
        text = f"TLS handshake failed: certificate verify failed: {e.verify_message}"
        if e.verify_code in _UNKNOWN_ISSUER:
            text += " (the CA given, cafile= of client_tls_context, did not sign the server's certificate)"
        return text
    if isinstance(e, _ssl.SSLError) and e.reason == "WRONG_VERSION_NUMBER":
        return "the server does not speak TLS (TLS handshake failed: wrong version number)"
    if (alert := _tls_alert(e)) is not None:
        if alert in _CERTIFICATE_ALERTS:
            return _refusal(alert)
        return f"TLS handshake failed: the server sent the alert '{alert}'"
    if isinstance(e, _ssl.SSLError):
        return f"TLS handshake failed: {e.reason or e}"
    if isinstance(e, socket.gaierror):
        return f"name not found ({e.strerror})"
    if isinstance(e, ConnectionRefusedError):
        return "connection refused"
    if isinstance(e, FileNotFoundError):
        return "no such socket file"
    if isinstance(e, OSError) and e.strerror:
        return e.strerror[0].lower() + e.strerror[1:]
    return str(e) or type(e).__name__


async def open_connection(
    address: AddressLike,
    protocol: FramedProtocol,
    *,
    ssl: _ssl.SSLContext | bool | None,
    server_hostname: str | None,
    connect_timeout: float | None,
) -> None:
    """Connects ``protocol``; TLS (handshake included) within connect_timeout. Raises
    ConnectFailedError (ConnectTimeoutError) naming the address and the reason."""
    addr = wire.parse_address(address)
    context = client_tls_context() if ssl is True else (ssl or None)
    loop = asyncio.get_running_loop()
    try:
        async with asyncio.timeout(connect_timeout):
            if addr.path is not None:
                # A local socket has no host name to verify unless the caller names one.
                hostname = server_hostname if context is not None else None
                if context is not None and hostname is None and context.check_hostname:
                    raise ValueError("a TLS connection over a local socket needs server_hostname")
                await loop.create_unix_connection(lambda: protocol, addr.path, ssl=context, server_hostname=hostname)
            else:
                hostname = (server_hostname or addr.host) if context is not None else None
                await loop.create_connection(
                    lambda: protocol, addr.host, addr.port, ssl=context, server_hostname=hostname
                )
    except TimeoutError:
        raise ConnectTimeoutError(str(addr), f"no connection within {describe_seconds(connect_timeout or 0)}") from None
    except (OSError, _ssl.SSLError) as e:
        raise ConnectFailedError(str(addr), _failure(e)) from e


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
        protocol: FramedProtocol,
        *,
        timeout: float | None = None,
        push_handlers: Mapping[str, PushHandler] | None = None,
        stream_buffer: int = DEFAULT_STREAM_BUFFER,
        max_queued_bytes: int = DEFAULT_MAX_QUEUED_BYTES,
        max_message_nodes: int = wire.DEFAULT_MAX_MESSAGE_NODES,
    ) -> None:
        self._protocol = protocol
        self.max_message_nodes = max_message_nodes
        self.timeout = timeout
        self.max_message_bytes = protocol.max_message_bytes
        self.max_queued_bytes = max_queued_bytes
        self.stream_buffer = stream_buffer
        self._push_handlers: dict[str, PushHandler] = dict(push_handlers or {})
        self._pending: dict[int, asyncio.Future[Outcome]] = {}
        self._streams: dict[int, _StreamState] = {}
        self._tasks: set[asyncio.Task[Any]] = set()
        self._closed = False
        self._close_reason = "RPC connection terminated"
        self._loop = asyncio.get_running_loop()
        self._lost = self._loop.create_future()
        protocol.attach(self._on_message, self._on_lost)

    @classmethod
    async def connect(
        cls,
        address: AddressLike,
        *,
        ssl: _ssl.SSLContext | bool | None = None,
        server_hostname: str | None = None,
        connect_timeout: float | None = DEFAULT_CONNECT_TIMEOUT,
        timeout: float | None = None,
        push_handlers: Mapping[str, PushHandler] | None = None,
        max_message_bytes: int = wire.DEFAULT_MAX_MESSAGE_BYTES,
        stream_buffer: int = DEFAULT_STREAM_BUFFER,
        frame_timeout: float | None = DEFAULT_FRAME_TIMEOUT,
        max_queued_bytes: int = DEFAULT_MAX_QUEUED_BYTES,
        max_message_nodes: int = wire.DEFAULT_MAX_MESSAGE_NODES,
    ) -> AsyncClient:
        """Connects to ``HOST:PORT``, ``tcp://HOST:PORT``, ``[IPV6]:PORT``, ``unix:PATH``, a path
        containing ``/`` or a ``(host, port)`` tuple.

        ``timeout`` is the default deadline of calls (the send included) and the idle limit of
        streams (None: none). Raises ConnectFailedError (ConnectTimeoutError) when it cannot connect.
        """
        protocol = FramedProtocol(
            max_message_bytes=max_message_bytes, frame_timeout=frame_timeout, budget=CLIENT_PARTIAL_BUDGET
        )
        await open_connection(
            address, protocol, ssl=ssl, server_hostname=server_hostname, connect_timeout=connect_timeout
        )
        return cls(
            protocol,
            timeout=timeout,
            push_handlers=push_handlers,
            stream_buffer=stream_buffer,
            max_queued_bytes=max_queued_bytes,
            max_message_nodes=max_message_nodes,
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
        """The result of ``method(*params)``; raises RemoteError, CallTimeoutError,
        ConnectionTerminatedError, or MessageTooLargeError (ValueError, TypeError) before sending
        what cannot be sent. The deadline covers the send as well as the wait for the answer."""
        deadline = self.timeout if timeout is None else timeout
        id_ = wire.next_id()
        data = self._encode(wire.request(method, list(params), id_))
        future: asyncio.Future[Outcome] = self._loop.create_future()
        self._pending[id_] = future
        try:
            try:
                async with asyncio.timeout(deadline):
                    await self._send(data)
                    outcome = await future
            except TimeoutError:
                if future.done() and not future.cancelled():
                    outcome = future.result()
                else:
                    raise CallTimeoutError(
                        f"no reply to {method!r} within {describe_seconds(deadline or 0)} (request #{id_} forgotten)"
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
        """Sends a notification; nothing is answered. The client's ``timeout`` bounds the send."""
        data = self._encode(wire.notification(method, list(params)))
        await self._send_within(data, method, self.timeout)

    def stream(self, method: str, *params: JSON, timeout: float | None = None) -> AsyncStream:
        """An extended request, sent on entry (``async with``) or at the first iteration.

        ``timeout`` bounds the send and the wait for each response. Leaving the ``async with``
        block (or :meth:`AsyncStream.aclose`) completes the request: later responses are dropped.
        """
        return AsyncStream(self, method, list(params), self.timeout if timeout is None else timeout)

    async def collect(
        self,
        method: str,
        *params: JSON,
        count: int | None = None,
        until: Any = NO_SENTINEL,
        quiet: float | None = None,
        timeout: float | None = None,
    ) -> list[JSON]:
        """The responses of an extended request, gathered until ``count`` of them, a response
        equal to ``until`` (not included), or ``quiet`` seconds without one, whichever comes
        first; then the request is completed. See :meth:`AsyncStream.collect`."""
        async with self.stream(method, *params, timeout=timeout) as responses:
            return await responses.collect(count=count, until=until, quiet=quiet)

    async def close(self) -> None:
        """Closes the connection; calls still waiting fail with ConnectionTerminatedError."""
        if not self._closed:
            self._terminate("connection closed by the client")
        self._protocol.close("connection closed by the client")
        try:
            async with asyncio.timeout(5):
                await asyncio.shield(self._lost)
        except TimeoutError:
            self._protocol.close("connection closed by the client", abort=True)
        tasks = list(self._tasks)
        for task in tasks:
            task.cancel()
        if tasks:
            await asyncio.gather(*tasks, return_exceptions=True)

    async def __aenter__(self) -> AsyncClient:
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        await self.close()

    # ---------------------------------------------------------------- internals

    def _encode(self, message: wire.Message) -> bytes:
        if self._closed:
            raise ConnectionTerminatedError(self._close_reason)
        return wire.encode(message, self.max_message_bytes)

    async def _send(self, data: bytes) -> None:
        if self._closed:
            raise ConnectionTerminatedError(self._close_reason)
        queued = self._protocol.write_buffer_size()
        if queued and queued + len(data) > self.max_queued_bytes:
            raise SendQueueFullError(
                f"{queued} bytes already wait to be written to a server that does not read; "
                f"{len(data)} more would exceed max_queued_bytes ({self.max_queued_bytes}): not sent"
            )
        if not self._protocol.write(data):
            raise ConnectionTerminatedError(self._protocol.close_reason or self._close_reason)
        try:
            await self._protocol.drain()
        except ConnectionError:
            raise ConnectionTerminatedError(self._close_reason) from None

    async def _send_within(self, data: bytes, method: str, deadline: float | None) -> None:
        try:
            async with asyncio.timeout(deadline):
                await self._send(data)
        except TimeoutError:
            raise CallTimeoutError(
                f"could not send {method!r} within {describe_seconds(deadline or 0)}: the server does not read"
            ) from None

    def _on_lost(self, reason: str) -> None:
        protocol = self._protocol
        if protocol.tls_record:
            reason = "the server speaks TLS: connect with ssl= (a context from client_tls_context, or True)"
        elif (alert := _tls_alert(protocol.lost_exc)) is not None:
            reason = _refusal(alert) if alert in _CERTIFICATE_ALERTS else f"the server ended the TLS session: {alert}"
        elif reason == "the peer closed the connection":
            reason = "RPC connection terminated"
        if protocol.limit_reason is not None:
            log.warning("closed the connection: %s", reason)
        self._terminate(reason)
        if not self._lost.done():
            self._lost.set_result(None)

    def _terminate(self, reason: str) -> None:
        if self._closed:
            return
        self._closed = True
        self._close_reason = reason
        self._protocol.close(reason)
        for future in self._pending.values():
            if not future.done():
                future.set_exception(ConnectionTerminatedError(reason))
        self._pending.clear()
        for state in self._streams.values():
            state.wakeup.set()
        # Streams see the end through _closed; their states stay until they complete.

    def _on_message(self, body: bytes) -> None:
        decoded = wire.decode_text(body, self.max_message_nodes)
        if isinstance(decoded, str):
            log.warning("dropped a message: %s: %r", decoded, body[:64])
            return
        message = decoded[1]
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
        except BaseException as e:  # SystemExit and the like too: one push must not end the client
            log.error("push handler for %r failed", method, exc_info=e)
            return
        if inspect.isawaitable(outcome):
            task = self._loop.create_task(self._await_push(method, outcome))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    @staticmethod
    async def _await_push(method: str, outcome: Awaitable[None]) -> None:
        try:
            await outcome
        except asyncio.CancelledError:
            if cancelled_from_outside():
                raise
            log.error("push handler for %r failed: cancelled", method)
        except BaseException as e:
            log.error("push handler for %r failed", method, exc_info=e)

    async def _open_stream(self, method: str, params: list[JSON], deadline: float | None) -> tuple[int, _StreamState]:
        xid = wire.next_id()
        data = self._encode(wire.extended_request(method, params, xid))
        state = _StreamState(self.stream_buffer)
        self._streams[xid] = state
        try:
            await self._send_within(data, method, deadline)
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
            self._xid, self._state = await self._client._open_stream(self.method, self._params, self.timeout)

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
        outcome = await self._next_outcome(self.timeout, raise_timeout=True)
        assert outcome is not None
        if outcome.ok:
            return outcome.result
        raise RemoteError(outcome.code, outcome.message, outcome.original_request)

    async def collect(self, *, count: int | None = None, until: Any = NO_SENTINEL, quiet: float | None = None) -> list[JSON]:
        """The responses from here on, until ``count`` of them, one equal to ``until`` (which ends
        the list without being in it), or ``quiet`` seconds without a response, whichever comes
        first; then the request is completed. At least one of the three must be given: the wire
        has no end marker. An error response, the end of the connection or the stream's
        ``timeout`` raise as in iteration, with the responses gathered so far in the exception's
        ``collected``."""
        if count is None and until is NO_SENTINEL and quiet is None:
            raise ValueError("collect needs count, until or quiet: a stream has no end of its own")
        values: list[JSON] = []
        try:
            while count is None or len(values) < count:
                wait = self.timeout if quiet is None else (quiet if self.timeout is None else min(quiet, self.timeout))
                outcome = await self._next_outcome(wait, raise_timeout=quiet is None or wait != quiet)
                if outcome is None:
                    break  # quiet for long enough
                if not outcome.ok:
                    raise RemoteError(outcome.code, outcome.message, outcome.original_request)
                if until is not NO_SENTINEL and outcome.result == until:
                    break
                values.append(outcome.result)
        except QorMarshalError as e:
            e.collected = values  # type: ignore[attr-defined]
            raise
        finally:
            self.complete()
        return values

    async def _next_outcome(self, wait: float | None, *, raise_timeout: bool) -> Outcome | None:
        """The next response; None when ``wait`` passed without one and not ``raise_timeout``."""
        if self._completed:
            raise StopAsyncIteration
        await self.start()
        state = self._state
        assert state is not None
        try:
            async with asyncio.timeout(wait):
                while not state.items and not state.overflowed and not self._client.closed:
                    state.wakeup.clear()
                    await state.wakeup.wait()
        except TimeoutError:
            # A response (or the end) that came as the time ran out still counts.
            if not state.items and not state.overflowed and not self._client.closed:
                if not raise_timeout:
                    return None
                raise CallTimeoutError(
                    f"no response to {self.method!r} for {describe_seconds(wait or 0)} (extended request #{self._xid})"
                ) from None
        if state.overflowed:
            self.complete()
            raise StreamOverflowError(
                f"more than {state.limit} unread responses to {self.method!r}: the request was completed"
            )
        if not state.items:
            self.complete()
            raise ConnectionTerminatedError(self._client._close_reason)
        return state.items.popleft()


__all__ = ["AsyncClient", "AsyncStream", "DEFAULT_STREAM_BUFFER", "DEFAULT_CONNECT_TIMEOUT", "client_tls_context"]
