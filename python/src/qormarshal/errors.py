"""Error codes of the library and the exceptions that carry them."""

from __future__ import annotations

from typing import Final

#: The handler failed with an exception before answering.
HANDLER_EXCEPTION: Final = -10000
#: The connection ended before the response (a client's own report, never sent).
CONNECTION_TERMINATED: Final = -10001
#: No handler under the method name, or a notification handler called as a request.
UNKNOWN_REQUEST: Final = -10002
#: ``"params"`` has the wrong number of elements.
PARAMETER_COUNT: Final = -10003
#: An element of ``"params"`` has the wrong type.
ARGUMENT_CONVERSION: Final = -10004
#: No answer within the deadline (a client's own report, never sent).
TIMEOUT: Final = -10005
#: A message larger than the sender's limit: nothing was sent (a sender's own report, never sent).
MESSAGE_TOO_LARGE: Final = -10009

#: Codes from -10004 to -10000 belong to the library; any other 32-bit code is an application's.
LIBRARY_CODES: Final = range(ARGUMENT_CONVERSION, HANDLER_EXCEPTION + 1)


class QorMarshalError(Exception):
    """A failed call: ``code`` and ``message`` as the library reports them."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self) -> str:
        return f"error {self.code}: {self.message}"


class RemoteError(QorMarshalError):
    """The peer answered with an error object.

    ``original_request`` is the request's text as the server received it (without its final NUL),
    when the server sent it back.
    """

    def __init__(self, code: int, message: str, original_request: str | None = None) -> None:
        super().__init__(code, message)
        self.original_request = original_request


class ConnectionTerminatedError(QorMarshalError, ConnectionError):
    """The connection ended before the answer (code -10001)."""

    def __init__(self, message: str = "RPC connection terminated") -> None:
        super().__init__(CONNECTION_TERMINATED, message)


class CallTimeoutError(QorMarshalError, TimeoutError):
    """No answer within the deadline (code -10005); the call is forgotten."""

    def __init__(self, message: str) -> None:
        super().__init__(TIMEOUT, message)


class StreamOverflowError(QorMarshalError, BufferError):
    """A stream's unread responses exceeded its buffer; the request was completed locally."""

    def __init__(self, message: str) -> None:
        super().__init__(CONNECTION_TERMINATED, message)


class ConnectFailedError(QorMarshalError, ConnectionError):
    """A client could not connect (code -10001): ``address`` and ``reason`` say where and why
    (refused, name not found, TLS handshake failed with OpenSSL's reason, ...); the OS's or the
    ssl module's exception is the ``__cause__``."""

    def __init__(self, address: str, reason: str) -> None:
        super().__init__(CONNECTION_TERMINATED, f"cannot connect to {address}: {reason}")
        self.address = address
        self.reason = reason


class ConnectTimeoutError(ConnectFailedError, TimeoutError):
    """No connection (TLS handshake included) within the client's ``connect_timeout``."""


class SendQueueFullError(QorMarshalError, BufferError):
    """The server does not read and the client's ``max_queued_bytes`` are taken; nothing was sent."""

    def __init__(self, message: str) -> None:
        super().__init__(CONNECTION_TERMINATED, message)


class MessageTooLargeError(QorMarshalError, ValueError):
    """A message this side was asked to send is larger than ``max_message_bytes`` (code -10009):
    nothing was sent, and the connection goes on."""

    def __init__(self, size: int, limit: int) -> None:
        super().__init__(
            MESSAGE_TOO_LARGE,
            f"a message of {size} bytes exceeds max_message_bytes ({limit}, as QorTransportMaxMessageBytes)",
        )
        self.size = size
        self.limit = limit
