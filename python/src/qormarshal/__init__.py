"""Client and server for the qormarshal RPC wire format, on the standard library only."""

import logging

from .aio import AsyncClient, AsyncStream
from .client import Client, Stream
from .errors import (
    ARGUMENT_CONVERSION,
    CONNECTION_TERMINATED,
    HANDLER_EXCEPTION,
    LIBRARY_CODES,
    PARAMETER_COUNT,
    TIMEOUT,
    UNKNOWN_REQUEST,
    CallTimeoutError,
    ConnectionTerminatedError,
    QorMarshalError,
    RemoteError,
    StreamOverflowError,
)
from .server import ExtendedResponder, Server, Session

__version__ = "0.1.0"

# Reports go where the application sends its logging; none by default.
logging.getLogger("qormarshal").addHandler(logging.NullHandler())

__all__ = [
    "ARGUMENT_CONVERSION",
    "CONNECTION_TERMINATED",
    "HANDLER_EXCEPTION",
    "LIBRARY_CODES",
    "PARAMETER_COUNT",
    "TIMEOUT",
    "UNKNOWN_REQUEST",
    "AsyncClient",
    "AsyncStream",
    "CallTimeoutError",
    "Client",
    "ConnectionTerminatedError",
    "ExtendedResponder",
    "QorMarshalError",
    "RemoteError",
    "Server",
    "Session",
    "Stream",
    "StreamOverflowError",
]
