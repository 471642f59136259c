"""Framing, encoding and classification of messages (docs/wire-format.md)."""

from __future__ import annotations

import asyncio
import itertools
import json
import struct
import threading
from dataclasses import dataclass
from typing import Any, Final, Literal, TypeAlias

from .errors import HANDLER_EXCEPTION

JSON: TypeAlias = Any
Message: TypeAlias = dict[str, Any]

HEADER_SIZE: Final = 4
#: The receiver's default limit on one message, as the C++ transport's.
DEFAULT_MAX_MESSAGE_BYTES: Final = 64 * 1024 * 1024
MAX_NESTING: Final = 1024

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


def encode(message: Message) -> bytes:
    """One framed message: length, JSON text, NUL. Builders below write keys in byte order."""
    text = json.dumps(message, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    body = text.encode("utf-8") + b"\0"
    return _HEADER.pack(len(body)) + body


def _reject_constant(name: str) -> Any:
    raise ValueError(f"not JSON: {name}")


def _depth_ok(text: str) -> bool:
    # Counts brackets outside strings; only run on texts deep enough to matter.
    depth = 0
    in_string = False
    escaped = False
    for ch in text:
        if in_string:
            if escaped:
                escaped = False
            elif ch == "\\":
                escaped = True
            elif ch == '"':
                in_string = False
        elif ch == '"':
            in_string = True
        elif ch in "[{":
            depth += 1
            if depth > MAX_NESTING:
                return False
        elif ch in "]}":
            depth -= 1
    return True


def decode(body: bytes) -> Message | None:
    """The JSON object of one message body (its final NUL optional), or None when it is not one."""
    if body.endswith(b"\0"):
        body = body[:-1]
    try:
        text = body.decode("utf-8")
        if (text.count("[") + text.count("{")) > MAX_NESTING and not _depth_ok(text):
            return None
        value = json.loads(text, parse_constant=_reject_constant)
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None
    return value if isinstance(value, dict) else None


def is_integer(value: Any) -> bool:
    """An integer as the wire format requires one: not a bool, not 1.0, within 64 bits."""
    return type(value) is int and _INT64_MIN <= value <= _UINT64_MAX


async def read_body(reader: asyncio.StreamReader, max_message_bytes: int) -> bytes:
    """The next message body; raises FrameTooLarge before reading an oversized one, and
    asyncio.IncompleteReadError at the end of the stream."""
    header = await reader.readexactly(HEADER_SIZE)
    (length,) = _HEADER.unpack(header)
    if length > max_message_bytes:
        raise FrameTooLarge(f"frame of {length} bytes exceeds the limit of {max_message_bytes}")
    return await reader.readexactly(length)


def check_params(params: Any) -> list[JSON]:
    """Parameters as a list, refusing values that JSON cannot carry."""
    out = list(params)
    json.dumps(out, allow_nan=False)  # fails early, in the caller's thread, with the reason
    return out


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


def parse_address(address: AddressLike) -> Address:
    """``HOST:PORT``, ``[IPV6]:PORT``, a local socket path (anything containing ``/``), or a tuple."""
    if isinstance(address, Address):
        return address
    if isinstance(address, tuple):
        host, port = address
        return Address(host=host, port=int(port))
    if "/" in address:
        return Address(path=address)
    if address.startswith("["):
        close = address.find("]")
        if close < 0 or address[close + 1 : close + 2] != ":":
            raise ValueError(f"bad address {address!r}: expected [IPV6]:PORT")
        host, port_text = address[1:close], address[close + 2 :]
    else:
        host, sep, port_text = address.rpartition(":")
        if not sep:
            raise ValueError(f"bad address {address!r}: expected HOST:PORT, or a local socket path containing '/'")
        if ":" in host:
            raise ValueError(f"bad address {address!r}: write IPv6 hosts in brackets, as [::1]:PORT")
    if not host:
        raise ValueError(f"bad address {address!r}: the host is missing")
    if not port_text.isdigit() or not 1 <= int(port_text) <= 65535:
        raise ValueError(f"bad address {address!r}: the port must be a number from 1 to 65535")
    return Address(host=host, port=int(port_text))

