"""Client and server for the qormarshal RPC wire format, on the standard library only."""

from .aio import AsyncClient, AsyncStream, client_tls_context
from .client import Client, Stream
from .errors import (
    ARGUMENT_CONVERSION,
    CONNECTION_TERMINATED,
    HANDLER_EXCEPTION,
    LIBRARY_CODES,
    MESSAGE_TOO_LARGE,
    PARAMETER_COUNT,
    TIMEOUT,
    UNKNOWN_REQUEST,
    CallTimeoutError,
    ConnectFailedError,
    ConnectionTerminatedError,
    ConnectTimeoutError,
    MessageTooLargeError,
    QorMarshalError,
    RemoteError,
    SendQueueFullError,
    StreamOverflowError,
)
from .server import DISCOVERY_METHOD, ExtendedResponder, Server, Session

__version__ = "0.1.0"

# Reports go to the logger "qormarshal" (and "qormarshal.server"). With no handler configured,
# Python's last-resort handler writes warnings and errors, tracebacks included, to stderr.

__all__ = [
    "ARGUMENT_CONVERSION",
    "CONNECTION_TERMINATED",
    "DISCOVERY_METHOD",
    "HANDLER_EXCEPTION",
    "LIBRARY_CODES",
    "MESSAGE_TOO_LARGE",
    "PARAMETER_COUNT",
    "TIMEOUT",
    "UNKNOWN_REQUEST",
    "AsyncClient",
    "AsyncStream",
    "CallTimeoutError",
    "Client",
    "ConnectFailedError",
    "ConnectTimeoutError",
    "ConnectionTerminatedError",
    "ExtendedResponder",
    "MessageTooLargeError",
    "QorMarshalError",
    "RemoteError",
    "SendQueueFullError",
    "Server",
    "Session",
    "Stream",
    "StreamOverflowError",
    "client_tls_context",
]
