"""The messages of the sidecar protocol, version 1, as Python values."""

from __future__ import annotations

import threading
from dataclasses import dataclass
from typing import Any, Dict, Optional, Tuple


@dataclass(frozen=True)
class ProcessIdentity:
    """Who a process is: the same rules for app_id and name as an app's."""

    pid: int
    app_id: str
    name: str


@dataclass(frozen=True)
class MicActivityApp:
    """One process that captures audio."""

    #: The process id, 0 to 4294967295.
    pid: int
    #: The bundle identifier; the name when the process has none.
    app_id: str
    #: The process name as the system gives it; may be empty.
    name: str
    #: With watch(responsible=True): the process the system holds responsible
    #: for this one (its own identity when it is its own); None otherwise, or
    #: from a sidecar older than that form.
    responsible: Optional[ProcessIdentity] = None


@dataclass(frozen=True)
class MicActivity:
    """The mic.activity event: the whole state of microphone use when it was
    written, not a change. The last one read holds now."""

    active: bool
    #: Ordered by pid, app_id, name; always empty in "device_only" mode.
    apps: Tuple[MicActivityApp, ...] = ()


@dataclass(frozen=True)
class HelloResult:
    """The result of hello."""

    protocol: int
    #: "macos", "linux", "windows", or a later one.
    platform: str
    #: "per_app" or "device_only"; treat a value you do not know as "device_only".
    mic_activity: str

    @staticmethod
    def read(result: Any) -> "HelloResult":
        result = result if isinstance(result, dict) else {}
        capabilities = result.get("capabilities")
        mode = capabilities.get("micActivity") if isinstance(capabilities, dict) else None
        return HelloResult(
            protocol=result.get("protocol") if isinstance(result.get("protocol"), int) else 0,
            platform=str(result.get("platform", "")),
            mic_activity=mode if isinstance(mode, str) else "device_only",
        )


@dataclass(frozen=True)
class WindowBounds:
    """The bounds of a window in points, in global screen coordinates; a
    value that is not finite comes as None."""

    x: Optional[float]
    y: Optional[float]
    width: Optional[float]
    height: Optional[float]

    @staticmethod
    def read(result: Any) -> Optional["WindowBounds"]:
        found = result.get("window") if isinstance(result, dict) else None
        if not isinstance(found, dict):
            return None
        window: Dict[str, Any] = found

        def number(key: str) -> Optional[float]:
            value = window.get(key)
            return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None

        return WindowBounds(x=number("x"), y=number("y"), width=number("width"), height=number("height"))


@dataclass(frozen=True)
class ExitInfo:
    """How a child ended."""

    #: The exit status, or None when it ended by a signal or never ran.
    code: Optional[int]
    #: The signal number that ended it, or None.
    signal: Optional[int]
    #: Whether the client is going to start a new child.
    will_restart: bool
    #: Set when the child could not be started.
    error: Optional[BaseException] = None


@dataclass(frozen=True)
class RestartPolicy:
    """Restarting the child after it ended without close()."""

    #: How many restarts in a row, before giving up.
    max_attempts: int = 5
    #: The pause before the first restart, in seconds.
    initial_delay: float = 0.1
    #: Each pause is the one before times this.
    factor: float = 2.0
    #: The longest pause, in seconds.
    max_delay: float = 5.0
    #: A child that ran this long counts as healthy: the attempts start over.
    reset_after: float = 10.0

    def delay(self, attempt: int) -> float:
        try:
            pause = self.initial_delay * self.factor ** (attempt - 1)
        except OverflowError:  # past the largest float
            pause = float("inf")
        # No longer than a timer can wait (about 292 years), so that even a
        # policy without a longest pause schedules its restart.
        return float(min(pause, self.max_delay, threading.TIMEOUT_MAX))


EventMessage = Dict[str, Any]
