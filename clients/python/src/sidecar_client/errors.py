"""The errors the clients raise. Each has a ``code`` of its own, so that a
host can tell them apart without isinstance: "bad_request" and
"unsupported" (the sidecar's own), "timeout", "exited", "bad_params",
"protocol"."""

from __future__ import annotations

from typing import Optional


class SidecarError(Exception):
    """Every error of this package."""

    code: str = "error"


class SidecarRequestError(SidecarError):
    """The sidecar answered the request with an error response."""

    def __init__(self, method: str, code: str, message: str) -> None:
        super().__init__(message)
        self.method = method
        #: "bad_request" or "unsupported" (or a code of a later version).
        self.code = code
        self.message = message


class SidecarTimeoutError(SidecarError, TimeoutError):
    """No reply came within the request's time limit."""

    code = "timeout"

    def __init__(self, method: str, timeout: float) -> None:
        super().__init__(f"{method}: no reply within {timeout:g} s")
        self.method = method
        self.timeout = timeout


class SidecarExitError(SidecarError):
    """The sidecar ended (or could not be started, or the client was closed)
    before the request was answered."""

    code = "exited"

    def __init__(self, message: str, exit_code: Optional[int] = None, signal: Optional[int] = None) -> None:
        super().__init__(message)
        #: The exit status, or None when it ended by a signal or never ran.
        self.exit_code = exit_code
        #: The signal that ended it, or None.
        self.signal = signal


class SidecarParamsError(SidecarError, TypeError):
    """The request's params (or a simulator command) cannot be written as
    JSON; nothing was sent. The cause is attached."""

    code = "bad_params"

    def __init__(self, method: str, cause: BaseException) -> None:
        super().__init__(f"{method}: cannot be written as JSON: {cause}")
        self.method = method
        self.__cause__ = cause


class SidecarProtocolError(SidecarError):
    """A line on the sidecar's standard output that the client cannot read;
    handed to the protocol_error listeners, never raised."""

    code = "protocol"

    def __init__(self, message: str, line: str) -> None:
        super().__init__(message)
        self.line = line
