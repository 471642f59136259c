"""A small server: handlers registered by decorators, served on an event loop of its own thread.

Plain handlers run on the server's I/O thread in the order their calls arrive, so they should be
quick; ``async def`` handlers run as tasks and may wait. A request handler returns its result or
raises RemoteError for an error reply; an extended-request handler receives an
ExtendedResponder and sends through it, or yields its responses (a generator or an async
generator).
"""

from __future__ import annotations

import asyncio
import inspect
import itertools
import logging
import errno
import os
import socket
import stat
import ssl as _ssl
import threading
import types
import typing
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Final, Literal, TypeVar

from . import wire
from .framing import (
    DEFAULT_FRAME_TIMEOUT,
    DEFAULT_MAX_PARTIAL_BYTES,
    FramedProtocol,
    REPORTS,
    PartialBudget,
    cancelled_from_outside,
)
from .errors import (
    ARGUMENT_CONVERSION,
    HANDLER_EXCEPTION,
    PARAMETER_COUNT,
    UNKNOWN_REQUEST,
    QorMarshalError,
    RemoteError,
)
from .wire import JSON

log = logging.getLogger("qormarshal.server")
log.addFilter(REPORTS)

F = TypeVar("F", bound=Callable[..., Any])

#: Bytes a session may have waiting to be written before it is closed (a peer that does not read).
DEFAULT_MAX_QUEUED_BYTES: Final = 64 * 1024 * 1024
DEFAULT_HANDSHAKE_TIMEOUT: Final = 10.0
#: Unanswered requests (and running handler tasks) of one session before its reading pauses,
#: as QorMarshalMaxUnansweredRequests.
DEFAULT_MAX_UNANSWERED: Final = 1024

#: The discovery request, as the C++ server answers it.
DISCOVERY_METHOD: Final = "qormarshal.methods"
_DISCOVERY_DESCRIPTION: Final = "every registered method with its kind, parameter types and description"

_session_ids = itertools.count(1)

Kind = Literal["request", "notification", "extended_request"]

_JSON_NAMES: Final[dict[type, str]] = {
    bool: "boolean",
    int: "integer",
    float: "number",
    str: "string",
    list: "array",
    dict: "object",
    type(None): "null",
}


def _first_line(doc: str | None) -> str | None:
    return doc.strip().splitlines()[0] if doc and doc.strip() else None


def json_type_name(value: Any) -> str:
    return _JSON_NAMES.get(type(value), type(value).__name__)


def _accepts(annotation: Any, value: Any) -> bool:
    if annotation in (inspect.Parameter.empty, Any, object):
        return True
    origin = typing.get_origin(annotation)
    if origin in (typing.Union, types.UnionType):
        return any(_accepts(a, value) for a in typing.get_args(annotation))
    if origin is not None:
        annotation = origin
    if annotation is None or annotation is type(None):
        return value is None
    if annotation is float:
        return type(value) in (int, float)
    if annotation in (bool, int, str, list, dict):
        return type(value) is annotation
    return True  # types of the application's own: the handler converts


def _annotation_name(annotation: Any) -> str:
    if annotation in (inspect.Parameter.empty, Any, object):
        return "any"
    origin = typing.get_origin(annotation)
    if origin in (typing.Union, types.UnionType):
        return " or ".join(_annotation_name(a) for a in typing.get_args(annotation))
    base = origin if origin is not None else annotation
    if base is None:
        base = type(None)
    return _JSON_NAMES.get(base, getattr(base, "__name__", str(base)))


@dataclass
class _Handler:
    kind: Kind
    function: Callable[..., Any]
    with_session: bool
    min_params: int
    max_params: int | None  # None: any number
    annotations: list[Any]
    names: list[str]
    description: str | None
    result: Any  # the return annotation (inspect.Parameter.empty without one)

    @classmethod
    def of(
        cls, kind: Kind, function: Callable[..., Any], leading: int, with_session: bool, description: str | None
    ) -> _Handler:
        signature = inspect.signature(function)
        try:
            hints = typing.get_type_hints(function)
        except Exception:
            hints = {}
        positional = [
            p
            for p in signature.parameters.values()
            if p.kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
        ]
        if len(positional) < leading:
            raise TypeError(f"{function.__name__} must take at least {leading} leading argument(s)")
        positional = positional[leading:]
        variadic = any(p.kind == inspect.Parameter.VAR_POSITIONAL for p in signature.parameters.values())
        required = sum(1 for p in positional if p.default is inspect.Parameter.empty)
        return cls(
            kind,
            function,
            with_session,
            required,
            None if variadic else len(positional),
            [hints.get(p.name, inspect.Parameter.empty) for p in positional],
            [p.name for p in positional],
            description if description is not None else _first_line(inspect.getdoc(function)),
            hints.get("return", inspect.Parameter.empty),
        )

    def describe(self, method: str) -> dict[str, Any]:
        """The handler's entry in the discovery answer, as the C++ server writes one."""
        entry: dict[str, Any] = {
            "kind": "extendedRequest" if self.kind == "extended_request" else self.kind,
            "method": method,
            "paramCount": len(self.annotations),
            "paramNames": self.names,
            "params": [_annotation_name(a) for a in self.annotations],
        }
        if self.kind == "request" and self.result is not inspect.Parameter.empty:
            entry["result"] = _annotation_name(self.result)
        if self.description:
            entry["description"] = self.description
        return entry

    def count_error(self, got: int, separator: str, method: str) -> str | None:
        if got >= self.min_params and (self.max_params is None or got <= self.max_params):
            return None
        if self.max_params == self.min_params:
            expected = str(self.min_params)
        elif self.max_params is None:
            expected = f"at least {self.min_params}"
        else:
            expected = f"{self.min_params} to {self.max_params}"
        return f"Expected {expected} parameters, got {got}{separator}{method}"

    def type_error(self, params: list[JSON]) -> str | None:
        for index, (annotation, value) in enumerate(zip(self.annotations, params), start=1):
            if not _accepts(annotation, value):
                return (
                    f"Argument {index} expected convertible to {_annotation_name(annotation)} "
                    f"found {json_type_name(value)}"
                )
        return None


class Session:
    """One client connection. ``push`` and ``close`` may be called from any thread."""

    def __init__(self, server: Server, protocol: FramedProtocol, loop: asyncio.AbstractEventLoop) -> None:
        self.id = next(_session_ids)
        self.server = server
        self._protocol = protocol
        self._loop = loop
        self._closed = False
        transport = protocol.transport
        assert transport is not None
        peer = transport.get_extra_info("peername")
        self.peer: Any = peer if peer else transport.get_extra_info("sockname")
        ssl_object = transport.get_extra_info("ssl_object")
        #: The verified peer certificate's fields (``ssl.SSLSocket.getpeercert``) over TLS, else None.
        self.peer_certificate: dict[str, Any] | None = ssl_object.getpeercert() if ssl_object else None
        # Unanswered requests and running handler tasks; at the server's limit reading pauses.
        self._busy = 0
        self._answer_tasks: set[asyncio.Task[Any]] = set()

    @property
    def closed(self) -> bool:
        return self._closed

    def push(self, method: str, *params: JSON) -> bool:
        """Sends a push notification; False when the session is closed. Raises ValueError
        (MessageTooLargeError) or TypeError for what cannot be sent."""
        return self.send(wire.push(method, list(params)))

    def send(self, message: wire.Message) -> bool:
        """Sends one message; False when the session is closed. Raises as push does."""
        return self.send_bytes(wire.encode(message, self.server.max_message_bytes))

    def send_bytes(self, data: bytes) -> bool:
        if self._closed:
            return False
        if self._in_loop():
            self._write(data)
            return True
        try:
            self._loop.call_soon_threadsafe(self._write, data)
        except RuntimeError:  # the server has stopped
            return False
        return True

    def close(self) -> None:
        if self._in_loop():
            self._close()
        elif not self._loop.is_closed():
            try:
                self._loop.call_soon_threadsafe(self._close)
            except RuntimeError:
                pass

    def _in_loop(self) -> bool:
        try:
            return asyncio.get_running_loop() is self._loop
        except RuntimeError:
            return False

    def _write(self, data: bytes) -> None:
        if self._closed:
            return
        limit = self.server.max_queued_bytes
        queued = self._protocol.write_buffer_size()
        if queued and queued + len(data) > limit:  # a message alone in an empty queue always goes
            log.warning("session %d: more than %d bytes wait to be written (max_queued_bytes); closing", self.id, limit)
            # Abort: a close would wait for the peer to read what it does not read.
            self._closed = True
            self._protocol.close("the peer does not read (max_queued_bytes)", abort=True)
            return
        self._protocol.write(data)

    def _close(self) -> None:
        if not self._closed:
            self._closed = True
            self._protocol.close("closed by the server")

    def _begin(self) -> None:
        self._busy += 1
        if self._busy >= self.server.max_unanswered and not self._protocol.paused:
            log.warning(
                "session %d has %d unanswered requests and running handlers (max_unanswered); "
                "reading paused until one ends",
                self.id,
                self._busy,
            )
            self._protocol.pause()

    def _end(self) -> None:
        self._busy -= 1
        if self._busy < self.server.max_unanswered:
            self._protocol.resume()

    def __repr__(self) -> str:
        return f"<Session {self.id} {self.peer!r}>"


class ExtendedResponder:
    """Answers one extended request, any number of times, from any thread."""

    def __init__(self, session: Session, xid: int) -> None:
        self.session = session
        self.xid = xid

    def send(self, result: JSON) -> bool:
        """Sends one response; False when the session is closed. A result that cannot be sent
        (not JSON, too deep, too large) is answered with a -10000 error response instead, and
        the reason raised (ValueError or TypeError)."""
        try:
            data = wire.encode({"result": result, "xid": self.xid}, self.session.server.max_message_bytes)
        except (TypeError, ValueError) as e:
            self.send_error(HANDLER_EXCEPTION, _unsendable(e))
            raise
        return self.session.send_bytes(data)

    def send_error(self, code: int, message: str) -> bool:
        return self.session.send_bytes(_encode_reply({"error": wire.error_object(code, message), "xid": self.xid}, self.session))

    @property
    def closed(self) -> bool:
        return self.session.closed


def _unsendable(e: BaseException) -> str:
    reason = e.message if isinstance(e, QorMarshalError) else str(e)
    return f"Got Python exception 'the answer cannot be sent: {reason}'"


def _encode_reply(message: wire.Message, session: Session, original: str | None = None) -> bytes:
    """An answer's frame; one that cannot be sent becomes a -10000 error reply (never a lost
    answer), with the request's text when it is known and fits."""
    limit = session.server.max_message_bytes
    try:
        return wire.encode(message, limit)
    except (TypeError, ValueError) as e:
        reason = _unsendable(e)
    key = "id" if "id" in message else "xid"
    fallback = {"error": wire.error_object(HANDLER_EXCEPTION, reason, original), key: message[key]}
    try:
        return wire.encode(fallback, limit)
    except (TypeError, ValueError):  # the original request itself is too large to send back
        return wire.encode({"error": wire.error_object(HANDLER_EXCEPTION, reason), key: message[key]}, limit)


class Server:
    """Serves registered handlers on TCP (``HOST:PORT``, port 0 picks a free one) or a local socket path."""

    def __init__(
        self,
        address: wire.AddressLike = "127.0.0.1:0",
        *,
        ssl: _ssl.SSLContext | None = None,
        handshake_timeout: float = DEFAULT_HANDSHAKE_TIMEOUT,
        max_message_bytes: int = wire.DEFAULT_MAX_MESSAGE_BYTES,
        max_queued_bytes: int = DEFAULT_MAX_QUEUED_BYTES,
        max_unanswered: int = DEFAULT_MAX_UNANSWERED,
        frame_timeout: float | None = DEFAULT_FRAME_TIMEOUT,
        max_partial_bytes: int = DEFAULT_MAX_PARTIAL_BYTES,
        max_message_nodes: int = wire.DEFAULT_MAX_MESSAGE_NODES,
        discovery: bool = False,
    ) -> None:
        self._address = wire.parse_address(address, listening=True)
        self.ssl = ssl
        self.handshake_timeout = handshake_timeout
        self.max_message_bytes = max_message_bytes
        self.max_queued_bytes = max_queued_bytes
        if max_unanswered < 1:
            raise ValueError("max_unanswered must be at least 1")
        self.max_unanswered = max_unanswered
        self.frame_timeout = frame_timeout
        self.max_message_nodes = max_message_nodes
        self._budget = PartialBudget(max_partial_bytes)
        self._handlers: dict[str, _Handler] = {}
        self._on_start: list[Callable[[Session], bool | None]] = []
        self._on_end: list[Callable[[Session], None]] = []
        self._sessions: dict[int, Session] = {}
        self._sessions_lock = threading.Lock()
        self._tasks: set[asyncio.Task[Any]] = set()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._stop: asyncio.Event | None = None
        self._bound: str | None = None
        if discovery:
            self.request(DISCOVERY_METHOD, description=_DISCOVERY_DESCRIPTION)(self.describe_methods)

    @property
    def max_partial_bytes(self) -> int:
        return self._budget.limit

    # ---------------------------------------------------------------- registration

    def request(self, method: str, *, with_session: bool = False, description: str | None = None) -> Callable[[F], F]:
        """Decorator: ``method`` answers with the function's return value.

        With ``with_session`` the function receives the Session before the parameters.
        ``description`` (default: the first line of the docstring) is what discovery tells.
        """
        return self._register(method, "request", with_session, description)

    def notification(self, method: str, *, with_session: bool = False, description: str | None = None) -> Callable[[F], F]:
        """Decorator: ``method`` is a notification; nothing is answered."""
        return self._register(method, "notification", with_session, description)

    def extended_request(self, method: str, *, description: str | None = None) -> Callable[[F], F]:
        """Decorator: ``method`` answers through the ExtendedResponder it receives first, or by yielding."""
        return self._register(method, "extended_request", False, description)

    def _register(self, method: str, kind: Kind, with_session: bool, description: str | None) -> Callable[[F], F]:
        def register(function: F) -> F:
            leading = 1 if (with_session or kind == "extended_request") else 0
            self._handlers[method] = _Handler.of(kind, function, leading, with_session, description)
            return function

        return register

    def describe_methods(self) -> list[dict[str, Any]]:
        """What ``qormarshal.methods`` answers: every registered method, sorted by name (byte order),
        with its kind, parameter count, types (from the annotations; ``any`` without one), names
        and description."""
        handlers = sorted(self._handlers.items(), key=lambda item: item[0].encode("utf-8", "surrogatepass"))
        return [handler.describe(method) for method, handler in handlers]

    def on_session_start(self, function: Callable[[Session], bool | None]) -> Callable[[Session], bool | None]:
        """Decorator: called as each session starts, before its first message; False refuses it."""
        self._on_start.append(function)
        return function

    def on_session_end(self, function: Callable[[Session], None]) -> Callable[[Session], None]:
        self._on_end.append(function)
        return function

    # ---------------------------------------------------------------- running

    @property
    def address(self) -> str:
        """``127.0.0.1:PORT`` or the socket path, once started."""
        if self._bound is None:
            raise RuntimeError("the server is not started")
        return self._bound

    @property
    def port(self) -> int:
        return wire.parse_address(self.address).port

    @property
    def sessions(self) -> list[Session]:
        with self._sessions_lock:
            return list(self._sessions.values())

    def push(self, method: str, *params: JSON) -> int:
        """Pushes to every open session; the number reached."""
        data = wire.encode(wire.push(method, list(params)), self.max_message_bytes)
        return sum(1 for s in self.sessions if s.send_bytes(data))

    def start(self) -> Server:
        """Binds and serves on a thread of its own; returns once listening (or raises why not)."""
        if self._thread is not None:
            raise RuntimeError("the server is already started")
        ready: dict[str, Any] = {}
        started = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, args=(ready, started), name="qormarshal-server", daemon=True)
        self._thread.start()
        started.wait()
        if "error" in ready:
            self._thread.join()
            self._thread = None
            raise ready["error"]
        return self

    def close(self, timeout: float = 10.0) -> None:
        """Stops listening, closes every session and stops the server's thread."""
        thread, loop, stop = self._thread, self._loop, self._stop
        if thread is None or loop is None or stop is None:
            return
        if not loop.is_closed():
            try:
                loop.call_soon_threadsafe(stop.set)
            except RuntimeError:
                pass
        if threading.current_thread() is not thread:
            thread.join(timeout)
        self._thread = None

    def serve_forever(self) -> None:
        """Starts (when not yet) and blocks until close() or Ctrl-C."""
        if self._thread is None:
            self.start()
        try:
            while self._thread is not None and self._thread.is_alive():
                self._thread.join(0.5)
        except KeyboardInterrupt:
            self.close()

    def __enter__(self) -> Server:
        if self._thread is None:
            self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _run(self, ready: dict[str, Any], started: threading.Event) -> None:
        assert self._loop is not None
        asyncio.set_event_loop(self._loop)
        self._loop.set_exception_handler(self._report)
        try:
            self._loop.run_until_complete(self._main(ready, started))
        except BaseException as e:
            if started.is_set():
                log.critical("the server on %s stopped: %r", self._bound, e, exc_info=e)
            else:  # a failure to bind is reported by start()
                ready.setdefault("error", e)
        finally:
            started.set()
            self._loop.close()

    @staticmethod
    def _report(loop: asyncio.AbstractEventLoop, context: dict[str, Any]) -> None:
        # Failed handshakes and peers that vanish mid-write land here: the server's log, not stderr.
        error = context.get("exception")
        log.warning("%s%s", context.get("message", "error on the server's loop"), f": {error!r}" if error else "")

    async def _main(self, ready: dict[str, Any], started: threading.Event) -> None:
        self._stop = asyncio.Event()
        addr = self._address
        handshake = self.handshake_timeout if self.ssl is not None else None
        loop = asyncio.get_running_loop()
        try:
            if addr.path is not None:
                _remove_stale_socket(addr.path)
                server = await loop.create_unix_server(
                    self._new_protocol, addr.path, ssl=self.ssl, ssl_handshake_timeout=handshake
                )
                self._bound = addr.path
            else:
                server = await loop.create_server(
                    self._new_protocol, addr.host, addr.port, ssl=self.ssl, ssl_handshake_timeout=handshake
                )
                port = server.sockets[0].getsockname()[1]
                self._bound = str(wire.Address(host=addr.host, port=port))
        except BaseException as e:
            ready["error"] = e
            started.set()
            return
        started.set()
        try:
            await self._stop.wait()
        finally:
            server.close()
            for session in self.sessions:
                session._close()
            tasks = list(self._tasks)
            for task in tasks:
                task.cancel()
            try:
                # The sessions' ends (and their end callbacks) and the cancelled handlers run before the loop closes.
                async with asyncio.timeout(5):
                    await asyncio.gather(*tasks, return_exceptions=True)
                    while self.sessions:
                        await asyncio.sleep(0.01)
                    await server.wait_closed()
            except TimeoutError:
                pass
            if addr.path is not None:
                try:
                    os.unlink(addr.path)
                except OSError:
                    pass

    # ---------------------------------------------------------------- sessions

    def _new_protocol(self) -> FramedProtocol:
        protocol = FramedProtocol(
            max_message_bytes=self.max_message_bytes, frame_timeout=self.frame_timeout, budget=self._budget
        )
        protocol.on_made = self._session_made
        return protocol

    def _session_made(self, protocol: FramedProtocol) -> None:
        session = Session(self, protocol, asyncio.get_running_loop())
        # Attached first, so that a refused session's end reaches the end callbacks too; nothing
        # is delivered before the start callbacks have run (this is the connection's first step).
        protocol.attach(lambda body: self._on_message(session, body), lambda reason: self._session_lost(session, reason))
        for callback in self._on_start:
            try:
                refused = callback(session) is False
            except BaseException as e:
                log.error("session %d: a session start callback failed; refusing the session", session.id, exc_info=e)
                refused = True
            if refused:
                session._close()
                return
        with self._sessions_lock:
            self._sessions[session.id] = session

    def _session_lost(self, session: Session, reason: str) -> None:
        session._closed = True
        with self._sessions_lock:
            self._sessions.pop(session.id, None)
        if session._protocol.limit_reason is not None:
            log.warning("session %d: closed: %s", session.id, reason)
        # Nobody can receive what the session's handlers would answer.
        for task in list(session._answer_tasks):
            task.cancel()
        for end in self._on_end:
            try:
                end(session)
            except BaseException as e:
                log.error("session %d: the session end callback failed", session.id, exc_info=e)

    def _on_message(self, session: Session, body: bytes) -> None:
        decoded = wire.decode_text(body, self.max_message_nodes)
        if isinstance(decoded, str):
            log.warning("session %d: dropped a message: %s: %r", session.id, decoded, body[:64])
            return
        text, message = decoded
        kind = wire.server_kind(message)
        params = message.get("params")
        method = message.get("method")
        key = "id" if kind == "request" else "xid"
        if not isinstance(params, list) or (kind != "notification" and not wire.is_integer(message[key])):
            log.warning("session %d: dropped a call without a params array or an integer %s", session.id, key)
            return
        name = method if isinstance(method, str) else ""
        handler = self._handlers.get(name)
        if kind == "request":
            # Sent back as received, its NUL included, as the C++ server does.
            self._dispatch_request(session, text + "\0", message["id"], name, params, handler)
        elif kind == "extended_request":
            self._dispatch_extended(session, message["xid"], name, params, handler)
        else:
            self._dispatch_notification(session, name, params, handler)

    def _dispatch_request(
        self, session: Session, original: str, id_: int, method: str, params: list[JSON], handler: _Handler | None
    ) -> None:
        def reply(message: wire.Message) -> None:
            session.send_bytes(_encode_reply(message, session, original))

        def error(code: int, text: str) -> None:
            reply({"error": wire.error_object(code, text, original), "id": id_})

        if handler is None:
            error(UNKNOWN_REQUEST, "Unknown request")
            return
        if handler.kind == "notification":
            error(UNKNOWN_REQUEST, "Handler exists but does not provide a response.")
            return
        if handler.kind == "extended_request":
            error(UNKNOWN_REQUEST, "Handler exists but answers extended requests only.")
            return
        if (text := handler.count_error(len(params), " , for: ", method)) is not None:
            error(PARAMETER_COUNT, text)
            return
        if (text := handler.type_error(params)) is not None:
            error(ARGUMENT_CONVERSION, text)
            return

        def failed(e: BaseException) -> None:
            if isinstance(e, RemoteError):
                error(e.code, e.message)
            else:
                log.error("request handler for %r failed", method, exc_info=e)
                error(HANDLER_EXCEPTION, f"Got Python exception '{type(e).__name__}: {e}'")

        args = [session, *params] if handler.with_session else params
        try:
            result = handler.function(*args)
        except BaseException as e:  # SystemExit and KeyboardInterrupt too: they end this call, not the server
            failed(e)
            return
        if not inspect.isawaitable(result):
            reply({"id": id_, "result": result})
            return

        async def later(awaitable: Any) -> None:
            try:
                outcome = await awaitable
            except asyncio.CancelledError as e:
                if cancelled_from_outside():
                    raise
                failed(e)
            except BaseException as e:
                failed(e)
            else:
                reply({"id": id_, "result": outcome})

        self._spawn(session, later(result), answers=True, inner=result)

    def _dispatch_extended(
        self, session: Session, xid: int, method: str, params: list[JSON], handler: _Handler | None
    ) -> None:
        if handler is None or handler.kind != "extended_request":
            log.warning("session %d: no extended-request handler for %r", session.id, method)
            return
        if (text := handler.count_error(len(params), ", for: ", method)) is not None:
            log.warning("session %d: %s", session.id, text)
            return
        responder = ExtendedResponder(session, xid)
        if (text := handler.type_error(params)) is not None:
            responder.send_error(ARGUMENT_CONVERSION, text)
            return
        try:
            outcome = handler.function(responder, *params)
        except RemoteError as e:
            responder.send_error(e.code, e.message)
            return
        except BaseException as e:
            log.error("extended-request handler for %r failed", method, exc_info=e)
            return
        if inspect.isasyncgen(outcome):
            self._spawn(session, self._drain_async(responder, method, outcome), answers=True)
        elif inspect.isawaitable(outcome):
            self._spawn(session, self._await_quietly(method, outcome), answers=True, inner=outcome)
        elif inspect.isgenerator(outcome):
            try:
                for value in outcome:
                    if not responder.send(value):
                        break
            except RemoteError as e:
                responder.send_error(e.code, e.message)
            except BaseException as e:
                log.error("extended-request handler for %r failed", method, exc_info=e)

    async def _drain_async(self, responder: ExtendedResponder, method: str, generator: Any) -> None:
        try:
            async for value in generator:
                if not responder.send(value):
                    break
        except RemoteError as e:
            responder.send_error(e.code, e.message)
        except asyncio.CancelledError as e:
            if cancelled_from_outside():
                raise
            log.error("extended-request handler for %r failed", method, exc_info=e)
        except BaseException as e:
            log.error("extended-request handler for %r failed", method, exc_info=e)
        finally:
            await generator.aclose()

    @staticmethod
    async def _await_quietly(method: str, awaitable: Any) -> None:
        try:
            await awaitable
        except asyncio.CancelledError as e:
            if cancelled_from_outside():
                raise
            log.error("handler for %r failed", method, exc_info=e)
        except BaseException as e:
            log.error("handler for %r failed", method, exc_info=e)

    def _dispatch_notification(
        self, session: Session, method: str, params: list[JSON], handler: _Handler | None
    ) -> None:
        if handler is None or handler.kind != "notification":
            log.warning("session %d: no notification handler for %r", session.id, method)
            return
        if (text := handler.count_error(len(params), ", for: ", method) or handler.type_error(params)) is not None:
            log.warning("session %d: %s", session.id, text)
            return
        args = [session, *params] if handler.with_session else params
        try:
            outcome = handler.function(*args)
        except BaseException as e:
            log.error("notification handler for %r failed", method, exc_info=e)
            return
        if inspect.isawaitable(outcome):
            # Runs to its end even if the session closes: what a notification does needs no answer.
            self._spawn(session, self._await_quietly(method, outcome), answers=False, inner=outcome)

    def _spawn(self, session: Session, coro: Any, *, answers: bool, inner: Any = None) -> None:
        task = asyncio.get_running_loop().create_task(coro)
        session._begin()
        self._tasks.add(task)
        if answers:
            session._answer_tasks.add(task)

        def done(task: asyncio.Task[Any]) -> None:
            self._tasks.discard(task)
            session._answer_tasks.discard(task)
            session._end()
            if task.cancelled() and inspect.iscoroutine(inner):
                inner.close()  # cancelled before it began: never awaited, and never to be

        task.add_done_callback(done)


def _remove_stale_socket(path: str) -> None:
    """Removes a socket file that no server listens on (left by one that died); refuses others."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(mode):
        raise FileExistsError(errno.EEXIST, "exists and is not a socket", path)
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.settimeout(2)
        probe.connect(path)
    except ConnectionRefusedError:
        os.unlink(path)
        return
    except OSError:
        return  # let the bind report it
    finally:
        probe.close()
    raise OSError(errno.EADDRINUSE, "a server already listens on this socket", path)
