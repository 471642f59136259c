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
from .errors import (
    ARGUMENT_CONVERSION,
    HANDLER_EXCEPTION,
    PARAMETER_COUNT,
    UNKNOWN_REQUEST,
    RemoteError,
)
from .wire import JSON

log = logging.getLogger("qormarshal.server")

F = TypeVar("F", bound=Callable[..., Any])

#: Bytes a session may have waiting to be written before it is closed (a peer that does not read).
DEFAULT_MAX_QUEUED_BYTES: Final = 64 * 1024 * 1024
DEFAULT_HANDSHAKE_TIMEOUT: Final = 10.0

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

    @classmethod
    def of(cls, kind: Kind, function: Callable[..., Any], leading: int, with_session: bool) -> _Handler:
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
        )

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

    def __init__(self, server: Server, writer: asyncio.StreamWriter, loop: asyncio.AbstractEventLoop) -> None:
        self.id = next(_session_ids)
        self.server = server
        self._writer = writer
        self._loop = loop
        self._closed = False
        peer = writer.get_extra_info("peername")
        self.peer: Any = peer if peer else writer.get_extra_info("sockname")
        ssl_object = writer.get_extra_info("ssl_object")
        #: The verified peer certificate's fields (``ssl.SSLSocket.getpeercert``) over TLS, else None.
        self.peer_certificate: dict[str, Any] | None = ssl_object.getpeercert() if ssl_object else None

    @property
    def closed(self) -> bool:
        return self._closed

    def push(self, method: str, *params: JSON) -> bool:
        """Sends a push notification; False when the session is closed."""
        return self.send(wire.push(method, wire.check_params(params)))

    def send(self, message: wire.Message) -> bool:
        data = wire.encode(message)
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
            self._loop.call_soon_threadsafe(self._close)

    def _in_loop(self) -> bool:
        try:
            return asyncio.get_running_loop() is self._loop
        except RuntimeError:
            return False

    def _write(self, data: bytes) -> None:
        if self._closed:
            return
        transport = self._writer.transport
        if transport.get_write_buffer_size() + len(data) > self.server.max_queued_bytes:
            log.warning("session %d: more than %d bytes wait to be written; closing", self.id, self.server.max_queued_bytes)
            self._close()
            return
        self._writer.write(data)

    def _close(self) -> None:
        if not self._closed:
            self._closed = True
            self._writer.close()

    def __repr__(self) -> str:
        return f"<Session {self.id} {self.peer!r}>"


class ExtendedResponder:
    """Answers one extended request, any number of times, from any thread."""

    def __init__(self, session: Session, xid: int) -> None:
        self.session = session
        self.xid = xid

    def send(self, result: JSON) -> bool:
        return self.session.send({"result": result, "xid": self.xid})

    def send_error(self, code: int, message: str) -> bool:
        return self.session.send({"error": wire.error_object(code, message), "xid": self.xid})

    @property
    def closed(self) -> bool:
        return self.session.closed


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
    ) -> None:
        self._address = self._listen_address(address)
        self.ssl = ssl
        self.handshake_timeout = handshake_timeout
        self.max_message_bytes = max_message_bytes
        self.max_queued_bytes = max_queued_bytes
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

    @staticmethod
    def _listen_address(address: wire.AddressLike) -> wire.Address:
        if isinstance(address, str) and "/" not in address and address.endswith(":0"):
            return wire.Address(host=address[:-2].strip("[]"), port=0)
        return wire.parse_address(address)

    # ---------------------------------------------------------------- registration

    def request(self, method: str, *, with_session: bool = False) -> Callable[[F], F]:
        """Decorator: ``method`` answers with the function's return value.

        With ``with_session`` the function receives the Session before the parameters.
        """
        return self._register(method, "request", with_session)

    def notification(self, method: str, *, with_session: bool = False) -> Callable[[F], F]:
        """Decorator: ``method`` is a notification; nothing is answered."""
        return self._register(method, "notification", with_session)

    def extended_request(self, method: str) -> Callable[[F], F]:
        """Decorator: ``method`` answers through the ExtendedResponder it receives first, or by yielding."""
        return self._register(method, "extended_request", False)

    def _register(self, method: str, kind: Kind, with_session: bool) -> Callable[[F], F]:
        def register(function: F) -> F:
            leading = 1 if (with_session or kind == "extended_request") else 0
            self._handlers[method] = _Handler.of(kind, function, leading, with_session)
            return function

        return register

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
        return sum(1 for s in self.sessions if s.push(method, *params))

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
        except BaseException as e:  # a failure to bind is reported by start()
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
        try:
            if addr.path is not None:
                _remove_stale_socket(addr.path)
                server = await asyncio.start_unix_server(
                    self._serve_session, addr.path, ssl=self.ssl, ssl_handshake_timeout=handshake
                )
                self._bound = addr.path
            else:
                server = await asyncio.start_server(
                    self._serve_session, addr.host, addr.port, ssl=self.ssl, ssl_handshake_timeout=handshake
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
            for task in list(self._tasks):
                task.cancel()
            try:
                async with asyncio.timeout(5):
                    await server.wait_closed()
            except TimeoutError:
                pass
            if addr.path is not None:
                try:
                    os.unlink(addr.path)
                except OSError:
                    pass

    # ---------------------------------------------------------------- sessions

    async def _serve_session(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        task = asyncio.current_task()
        if task is not None:
            self._tasks.add(task)
        session = Session(self, writer, asyncio.get_running_loop())
        try:
            for callback in self._on_start:
                if callback(session) is False:
                    session._close()
                    return
            with self._sessions_lock:
                self._sessions[session.id] = session
            await self._read_loop(session, reader)
        except Exception:
            log.exception("session %d failed", session.id)
        finally:
            with self._sessions_lock:
                self._sessions.pop(session.id, None)
            session._close()
            for end in self._on_end:
                try:
                    end(session)
                except Exception:
                    log.exception("session end callback failed")
            if task is not None:
                self._tasks.discard(task)

    async def _read_loop(self, session: Session, reader: asyncio.StreamReader) -> None:
        try:
            while not session.closed:
                try:
                    body = await wire.read_body(reader, self.max_message_bytes)
                except wire.FrameTooLarge as e:
                    log.warning("session %d: %s; closing", session.id, e)
                    return
                message = wire.decode(body)
                if message is None:
                    log.warning("session %d: dropped a message that is not one JSON object", session.id)
                    continue
                self._dispatch(session, body, message)
        except (asyncio.IncompleteReadError, ConnectionError, _ssl.SSLError, OSError):
            return

    def _dispatch(self, session: Session, body: bytes, message: wire.Message) -> None:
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
            self._dispatch_request(session, body, message["id"], name, params, handler)
        elif kind == "extended_request":
            self._dispatch_extended(session, message["xid"], name, params, handler)
        else:
            self._dispatch_notification(session, name, params, handler)

    def _dispatch_request(
        self, session: Session, body: bytes, id_: int, method: str, params: list[JSON], handler: _Handler | None
    ) -> None:
        original = body.decode("utf-8")

        def error(code: int, text: str) -> None:
            session.send({"error": wire.error_object(code, text, original), "id": id_})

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

        def answer(result: JSON) -> None:
            try:
                session.send({"id": id_, "result": result})
            except (TypeError, ValueError) as e:  # not JSON: the handler's fault
                error(HANDLER_EXCEPTION, f"Got Python exception 'the result is not JSON: {e}'")

        def failed(e: BaseException) -> None:
            if isinstance(e, RemoteError):
                error(e.code, e.message)
            else:
                log.error("request handler for %r failed", method, exc_info=e)
                error(HANDLER_EXCEPTION, f"Got Python exception '{type(e).__name__}: {e}'")

        args = [session, *params] if handler.with_session else params
        try:
            result = handler.function(*args)
        except Exception as e:
            failed(e)
            return
        if inspect.isawaitable(result):

            async def later(awaitable: Any) -> None:
                try:
                    answer(await awaitable)
                except asyncio.CancelledError:
                    raise
                except Exception as e:
                    failed(e)

            self._spawn(later(result))
        else:
            answer(result)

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
        except Exception:
            log.exception("extended-request handler for %r failed", method)
            return
        if inspect.isasyncgen(outcome):
            self._spawn(self._drain_async(responder, method, outcome))
        elif inspect.isawaitable(outcome):
            self._spawn(self._await_quietly(method, outcome))
        elif inspect.isgenerator(outcome):
            try:
                for value in outcome:
                    if not responder.send(value):
                        break
            except RemoteError as e:
                responder.send_error(e.code, e.message)
            except Exception:
                log.exception("extended-request handler for %r failed", method)

    async def _drain_async(self, responder: ExtendedResponder, method: str, generator: Any) -> None:
        try:
            async for value in generator:
                if not responder.send(value):
                    break
        except RemoteError as e:
            responder.send_error(e.code, e.message)
        except Exception:
            log.exception("extended-request handler for %r failed", method)
        finally:
            await generator.aclose()

    @staticmethod
    async def _await_quietly(method: str, awaitable: Any) -> None:
        try:
            await awaitable
        except Exception:
            log.exception("handler for %r failed", method)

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
        except Exception:
            log.exception("notification handler for %r failed", method)
            return
        if inspect.isawaitable(outcome):
            self._spawn(self._await_quietly(method, outcome))

    def _spawn(self, coro: Any) -> None:
        task = asyncio.get_running_loop().create_task(coro)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)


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
