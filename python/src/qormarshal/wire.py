"""Framing, encoding and classification of messages (docs/wire-format.md)."""

from __future__ import annotations

import asyncio
import contextlib
import itertools
import json
import re
import struct
import sys
import threading
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any, Final, Literal, TypeAlias

from .errors import HANDLER_EXCEPTION, MessageTooLargeError

JSON: TypeAlias = Any
Message: TypeAlias = dict[str, Any]

HEADER_SIZE: Final = 4
#: The receiver's default limit on one message, as the C++ transport's.
DEFAULT_MAX_MESSAGE_BYTES: Final = 64 * 1024 * 1024
MAX_NESTING: Final = 1024
#: Values and keys one received message may hold, as QorMarshalMaxMessageNodes.
DEFAULT_MAX_MESSAGE_NODES: Final = 1_000_000

_HEADER = struct.Struct(">I")
_INT64_MIN: Final = -(2**63)
_UINT64_MAX: Final = 2**64 - 1

_ids = itertools.count(2)
_ids_lock = threading.Lock()


def next_id() -> int:
    """A fresh id for a request or an extended request, unique within the process."""
    with _ids_lock:
        return next(_ids)


class FrameTooLarge(Exception):
    """A frame announced more bytes than the receiver accepts."""


# json's C code counts its nesting against the interpreter's recursion limit (on 3.11), which
# leaves less than MAX_NESTING levels to a message parsed or written a few frames down. A message
# that fails for that alone is tried once more with the limit raised by a bounded allowance, for
# that moment only; the limit is process-wide, so concurrent users share one raise.
_ALLOWANCE: Final = 2 * MAX_NESTING + 64
_allowance_lock = threading.Lock()
_allowance_users = 0
_allowance_saved = 0


@contextlib.contextmanager
def _deep_allowance() -> Iterator[None]:
    global _allowance_users, _allowance_saved
    with _allowance_lock:
        if _allowance_users == 0:
            _allowance_saved = sys.getrecursionlimit()
            sys.setrecursionlimit(_allowance_saved + _ALLOWANCE)
        _allowance_users += 1
    try:
        yield
    finally:
        with _allowance_lock:
            _allowance_users -= 1
            if _allowance_users == 0 and sys.getrecursionlimit() == _allowance_saved + _ALLOWANCE:
                sys.setrecursionlimit(_allowance_saved)


def within_nesting(value: Any, limit: int = MAX_NESTING) -> bool:
    """Whether ``value`` nests at most ``limit`` arrays and objects deep (iterative: any depth)."""
    if not isinstance(value, (dict, list, tuple)):
        return True
    stack: list[tuple[Any, int]] = [(value, 1)]
    while stack:
        container, depth = stack.pop()
        if depth > limit:
            return False
        for child in container.values() if isinstance(container, dict) else container:
            if isinstance(child, (dict, list, tuple)):
                stack.append((child, depth + 1))
    return True


def _may_nest_too_deep(text: str) -> bool:
    # Cheap (C speed) and never wrong in the safe direction: fewer brackets than the limit cannot nest past it.
    return text.count("[") + text.count("{") > MAX_NESTING


def _dumps(message: Any) -> str:
    return json.dumps(message, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def encode(message: Message, max_message_bytes: int | None = None) -> bytes:
    """One framed message: length, JSON text, NUL. Builders below write keys in byte order.

    Raises ValueError (TypeError for a value of no JSON type) when the message cannot be sent as
    it is: not JSON, nested deeper than MAX_NESTING, text that is not UTF-8 (a lone surrogate), or
    MessageTooLargeError beyond ``max_message_bytes``.
    """
    try:
        text = _dumps(message)
    except RecursionError:
        if not within_nesting(message):
            raise ValueError(f"nested deeper than {MAX_NESTING} levels") from None
        with _deep_allowance():
            text = _dumps(message)
    if _may_nest_too_deep(text) and not within_nesting(message):
        raise ValueError(f"nested deeper than {MAX_NESTING} levels")
    try:
        body = text.encode("utf-8") + b"\0"
    except UnicodeEncodeError as e:
        raise ValueError(f"text that is not valid Unicode ({e.reason} at character {e.start})") from None
    if max_message_bytes is not None and len(body) > max_message_bytes:
        raise MessageTooLargeError(len(body), max_message_bytes)
    return _HEADER.pack(len(body)) + body


def _reject_constant(name: str) -> Any:
    raise ValueError(f"not JSON: {name}")


def _loads(text: str) -> Any:
    return json.loads(text, parse_constant=_reject_constant)


# A string (possessive: no backtracking, whatever the text) and a number or literal.
_STRING: Final = re.compile(r'"[^"\\]*+(?:\\.[^"\\]*+)*+"')
_SCALAR: Final = re.compile(r"[-+0-9.eE]++|true|false|null")


def count_nodes(text: str) -> int:
    """The values and keys a JSON text holds (exact for valid JSON), counted at C speed without
    building them."""
    stripped, strings = _STRING.subn("", text)
    _, scalars = _SCALAR.subn("", stripped)
    return strings + scalars + stripped.count("[") + stripped.count("{")


def decode_text(
    body: bytes | bytearray | memoryview, max_nodes: int = DEFAULT_MAX_MESSAGE_NODES
) -> tuple[str, Message] | str:
    """The text (without its final NUL) and the JSON object of one message body, or why it is
    not one: valid UTF-8, one JSON object, nested at most MAX_NESTING levels, of at most
    ``max_nodes`` values and keys (0: no bound), which is checked before anything is built."""
    if body[-1:] == b"\0":
        body = memoryview(body)[:-1]
    try:
        text = str(body, "utf-8")
    except UnicodeDecodeError as e:
        return f"not valid UTF-8 ({e.reason} at byte {e.start})"
    # A node takes at least 2 bytes of text: only a longer text can hold more.
    if max_nodes and len(text) > 2 * max_nodes and (nodes := count_nodes(text)) > max_nodes:
        return f"more than {max_nodes} nodes (max_message_nodes, as QorMarshalMaxMessageNodes): {nodes} in {len(body)} bytes"
    try:
        try:
            value = _loads(text)
        except RecursionError:
            with _deep_allowance():
                value = _loads(text)
    except RecursionError:
        return f"nested deeper than {MAX_NESTING} levels"
    except ValueError as e:
        return f"not JSON ({e})"
    if not isinstance(value, dict):
        return "not a JSON object"
    if _may_nest_too_deep(text) and not within_nesting(value):
        return f"nested deeper than {MAX_NESTING} levels"
    return text, value


def decode(body: bytes | bytearray | memoryview, max_nodes: int = DEFAULT_MAX_MESSAGE_NODES) -> Message | None:
    """The JSON object of one message body (its final NUL optional), or None when it is not one."""
    decoded = decode_text(body, max_nodes)
    return None if isinstance(decoded, str) else decoded[1]


def is_integer(value: Any) -> bool:
    """An integer as the wire format requires one: not a bool, not 1.0, within 64 bits."""
    return type(value) is int and _INT64_MIN <= value <= _UINT64_MAX


async def read_body(reader: asyncio.StreamReader, max_message_bytes: int) -> bytes:
    """The next message body from a stream reader (tests and tools; the endpoints use the
    framing protocol); raises FrameTooLarge before reading an oversized one, and
    asyncio.IncompleteReadError at the end of the stream."""
    header = await reader.readexactly(HEADER_SIZE)
    (length,) = _HEADER.unpack(header)
    if length > max_message_bytes:
        raise FrameTooLarge(f"frame of {length} bytes exceeds the limit of {max_message_bytes}")
    return await reader.readexactly(length)


def check_params(params: Any) -> list[JSON]:
    """Parameters as a list (encoding, where the message is built, refuses what JSON cannot carry)."""
    return list(params)


# ---------------------------------------------------------------- builders


def request(method: str, params: list[JSON], id_: int) -> Message:
    return {"id": id_, "method": method, "params": params}


def notification(method: str, params: list[JSON]) -> Message:
    return {"method": method, "params": params}


def extended_request(method: str, params: list[JSON], xid: int) -> Message:
    return {"method": method, "params": params, "xid": xid}


def push(method: str, params: list[JSON]) -> Message:
    return {"method": method, "params": params, "push": True}


def error_object(code: int, message: str, original_request: str | None = None) -> dict[str, Any]:
    error: dict[str, Any] = {"code": code, "message": message}
    if original_request is not None:
        error["originalRequest"] = original_request
    return error


# ---------------------------------------------------------------- classification

ClientKind = Literal["response", "extended_response", "push", "rejected"]
ServerKind = Literal["request", "extended_request", "notification"]


def client_kind(message: Message) -> ClientKind:
    if "id" in message:
        return "response"
    if "xid" in message:
        return "extended_response"
    if "push" in message:
        return "push"
    return "rejected"


def server_kind(message: Message) -> ServerKind:
    if "id" in message:
        return "request"
    if "xid" in message:
        return "extended_request"
    return "notification"


_INVALID_ERROR_OBJECT: Final = "response carries neither a result nor a valid error object"


@dataclass(frozen=True)
class Outcome:
    """A response read: ``ok`` with ``result``, else the error's fields."""

    ok: bool
    result: JSON = None
    code: int = 0
    message: str = ""
    original_request: str | None = None


def read_outcome(message: Message) -> Outcome:
    if "result" in message:
        return Outcome(True, message["result"])
    error = message.get("error")
    if isinstance(error, dict) and is_integer(error.get("code")) and isinstance(error.get("message"), str):
        original = error.get("originalRequest")
        if isinstance(original, str):
            original = original.removesuffix("\0")
        else:
            original = None
        return Outcome(False, code=error["code"], message=error["message"], original_request=original)
    return Outcome(False, code=HANDLER_EXCEPTION, message=_INVALID_ERROR_OBJECT)


# ---------------------------------------------------------------- addresses


@dataclass(frozen=True)
class Address:
    """Where to connect: a local socket ``path``, or ``host`` and ``port``."""

    host: str = ""
    port: int = 0
    path: str | None = None

    @property
    def local(self) -> bool:
        return self.path is not None

    def __str__(self) -> str:
        if self.path is not None:
            return self.path
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"


AddressLike: TypeAlias = str | tuple[str, int] | Address

_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")


def parse_address(address: AddressLike, *, listening: bool = False) -> Address:
    """An address as qorrpc reads one: ``HOST:PORT`` or ``tcp://HOST:PORT`` (``[::1]:PORT`` for
    IPv6), ``unix:PATH`` or a path containing ``/`` for a local socket, or a ``(host, port)``
    tuple. Port 0 (any free port) only when ``listening``. Raises ValueError naming the address."""
    if isinstance(address, Address):
        return address
    low = 0 if listening else 1
    if isinstance(address, tuple):
        host, port = address
        if not host or not isinstance(port, int) or not low <= port <= 65535:
            raise ValueError(f"bad address {address!r}: expected (host, port) with a port from {low} to 65535")
        return Address(host=host, port=port)
    if not isinstance(address, str):
        raise TypeError(f"an address is a string, a (host, port) tuple or an Address, not {type(address).__name__}")
    given, text = address, address
    if text.startswith("unix:"):
        path = text[len("unix:") :]
        if path.startswith("///"):
            path = path[2:]  # unix:///run/app.sock names the same path as unix:/run/app.sock
        if not path:
            raise ValueError(f"bad address {given!r}: the socket path after 'unix:' is missing")
        return Address(path=path)
    tcp = text.startswith("tcp://")
    if tcp:
        text = text[len("tcp://") :].removesuffix("/")
    elif (scheme := _SCHEME.match(text)) is not None:
        raise ValueError(
            f"bad address {given!r}: unknown scheme {scheme.group()!r} (use tcp://HOST:PORT, HOST:PORT or unix:PATH)"
        )
    elif "/" in text:
        return Address(path=text)
    if text.startswith("["):
        close = text.find("]")
        if close < 0 or text[close + 1 : close + 2] != ":":
            raise ValueError(f"bad address {given!r}: expected [IPV6]:PORT")
        host, port_text = text[1:close], text[close + 2 :]
    else:
        host, sep, port_text = text.rpartition(":")
        if not sep:
            if tcp:
                raise ValueError(f"bad address {given!r}: expected tcp://HOST:PORT")
            raise ValueError(
                f"bad address {given!r}: expected HOST:PORT or tcp://HOST:PORT; a local socket is named "
                f"unix:PATH or by a path containing '/' (unix:{given} or ./{given} for one in this directory)"
            )
        if ":" in host:
            raise ValueError(f"bad address {given!r}: write IPv6 hosts in brackets, as [::1]:PORT")
    if not host:
        raise ValueError(f"bad address {given!r}: the host is missing")
    if not (port_text.isascii() and port_text.isdigit()) or not low <= int(port_text) <= 65535:
        raise ValueError(f"bad address {given!r}: the port must be a number from {low} to 65535")
    return Address(host=host, port=int(port_text))
