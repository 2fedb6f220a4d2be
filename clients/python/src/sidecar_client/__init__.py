"""A client for the sidecar: start it from an executable path, then
hello(), watch(), unwatch(), app_window(pid) and mic_activity events.

SidecarClient (this module) is synchronous and may be used from any thread;
sidecar_client.aio.AsyncSidecarClient is the same for asyncio. The harness
for hosts' tests on sidecar-sim is in sidecar_client.testing.
"""

from ._protocol import PROTOCOL_VERSION
from .client import EVENTS, SidecarClient
from .errors import (
    SidecarError,
    SidecarExitError,
    SidecarParamsError,
    SidecarProtocolError,
    SidecarRequestError,
    SidecarTimeoutError,
)
from .types import ExitInfo, HelloResult, MicActivity, MicActivityApp, ProcessIdentity, RestartPolicy, WindowBounds

__all__ = [
    "EVENTS",
    "PROTOCOL_VERSION",
    "ExitInfo",
    "HelloResult",
    "MicActivity",
    "MicActivityApp",
    "ProcessIdentity",
    "RestartPolicy",
    "SidecarClient",
    "SidecarError",
    "SidecarExitError",
    "SidecarParamsError",
    "SidecarProtocolError",
    "SidecarRequestError",
    "SidecarTimeoutError",
    "WindowBounds",
]
