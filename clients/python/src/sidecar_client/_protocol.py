"""The sidecar protocol without any I/O: request lines, reading the lines
the sidecar writes, matching replies to requests by their order, and the
state of watching. The synchronous client (client.py) and the asyncio one
(aio.py) both drive one Exchange per child.

Replies come in the order of the requests; one whose request could not be
read (a line dropped for want of memory) comes with a null id. The first
mic.activity event after activity.watch and the reply to it come in either
order, so a watch is settled by whichever of the two completes it.
"""

from __future__ import annotations

import json
import threading
import time
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

from .errors import SidecarParamsError, SidecarProtocolError, SidecarRequestError
from .types import MicActivity, MicActivityApp, ProcessIdentity, RestartPolicy

PROTOCOL_VERSION = 1

#: What settles a request: its result, or the error it fails with.
Outcome = Tuple[bool, Any]


def encode_request(request_id: int, method: str, params: Any = None, *, has_params: bool = False) -> bytes:
    """One request line, UTF-8, ending in a line feed. Params JSON cannot
    hold (a set, bytes, a cycle, NaN) raise SidecarParamsError."""
    message: Dict[str, Any] = {"id": request_id, "method": method}
    if has_params:
        message["params"] = params
    try:
        text = json.dumps(message, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
        # A lone surrogate in a string has no UTF-8.
        return (text + "\n").encode("utf-8")
    except (TypeError, ValueError, RecursionError) as error:
        raise SidecarParamsError(method, error) from error


def read_activity(message: Dict[str, Any]) -> Optional[MicActivity]:
    """A mic.activity event as a MicActivity; None when it has another shape."""
    active = message.get("active")
    apps = message.get("apps")
    if not isinstance(active, bool) or not isinstance(apps, list):
        return None
    read: List[MicActivityApp] = []
    for app in apps:
        identity = _identity(app)
        if identity is None or not isinstance(app, dict):
            return None
        responsible = None
        if "responsible" in app:
            responsible = _identity(app["responsible"])
            if responsible is None:
                return None
        read.append(MicActivityApp(pid=identity.pid, app_id=identity.app_id, name=identity.name, responsible=responsible))
    return MicActivity(active=active, apps=tuple(read))


def _identity(value: Any) -> Optional[ProcessIdentity]:
    if not isinstance(value, dict):
        return None
    pid, app_id, name = value.get("pid"), value.get("appId"), value.get("name")
    if isinstance(pid, bool) or not isinstance(pid, int) or not isinstance(app_id, str) or not isinstance(name, str):
        return None
    return ProcessIdentity(pid=pid, app_id=app_id, name=name)


@dataclass(eq=False)
class Pending:
    """A request made: written or not, settled or not."""

    id: int
    method: str
    line: bytes
    settle: Callable[[Outcome], None]
    written: bool = False
    # Given up (time limit, cancellation) before its reply: the reply is
    # still read, and dropped.
    abandoned: bool = False
    # A watch: the state it resolves with, once both halves are in.
    watch: Optional["_WatchHalves"] = None


@dataclass(eq=False)
class _WatchHalves:
    # The form asked for: with the responsible process of each app.
    responsible: bool = False
    replied: bool = False
    activity: Optional[MicActivity] = None


@dataclass
class Exchange:
    """One child's side of the conversation. Not thread-safe: the caller
    holds a lock or runs on one event loop."""

    on_activity: Callable[[MicActivity], None]
    on_event: Callable[[str, Dict[str, Any]], None]
    on_protocol_error: Callable[[SidecarProtocolError], None]
    # Every request not answered yet, abandoned ones included, in order.
    _owed: "OrderedDict[int, Pending]" = field(default_factory=OrderedDict)
    # Watches whose reply or first event is still to come.
    _watches: List[Pending] = field(default_factory=list)
    watching: bool = False
    # The form of the events while watching.
    responsible: bool = False
    last: Optional[MicActivity] = None

    def owe(self, pending: Pending) -> None:
        """pending is about to be written to this child."""
        self._owed[pending.id] = pending
        if pending.watch is not None:
            self._watches.append(pending)

    def abandon(self, pending: Pending) -> bool:
        """Gives pending up; True when it was never written (it is then
        never sent). A written one stays owed its reply, which is dropped."""
        pending.abandoned = True
        if pending in self._watches:
            self._watches.remove(pending)
        if pending.written:
            return False
        self._owed.pop(pending.id, None)
        return True

    def receive(self, line: str) -> bool:
        """Handles one line of standard output (without its line feed); True
        when it settled a request."""
        try:
            message = json.loads(line)
        except ValueError:
            self._problem("a line that is not JSON", line)
            return False
        if not isinstance(message, dict):
            self._problem("a line that is not a JSON object", line)
            return False
        event = message.get("event")
        if isinstance(event, str):
            return self._event(event, message, line)
        first = next(iter(self._owed.values()), None)
        reply_id = message.get("id")
        ok = message.get("ok")
        same_id = first is not None and reply_id == first.id and not isinstance(reply_id, bool)
        if first is None or not (same_id or reply_id is None) or not isinstance(ok, bool):
            self._problem("a reply that answers no request in order", line)
            return False
        del self._owed[first.id]
        was_watching = self.watching
        switched = False
        if ok and first.method == "activity.watch":
            asked = first.watch.responsible if first.watch is not None else False
            switched = was_watching and asked != self.responsible
            self.watching = True
            self.responsible = asked
            if switched:
                # The next line is the state in the new form; what came
                # before was the old one's.
                self.last = None
                for watch in self._watches:
                    if watch.watch is not None and not watch.watch.replied:
                        watch.watch.activity = None
        if ok and first.method == "activity.unwatch":
            self.watching = False
            self.last = None
            # Events before this reply were the old watcher's.
            for watch in self._watches:
                if watch.watch is not None and not watch.watch.replied:
                    watch.watch.activity = None
        if first.abandoned:
            return False
        if not ok:
            error = message.get("error")
            code = error.get("code") if isinstance(error, dict) else None
            text = error.get("message") if isinstance(error, dict) else None
            if first in self._watches:
                self._watches.remove(first)
            first.settle((False, SidecarRequestError(
                first.method, code if isinstance(code, str) else "unknown", text if isinstance(text, str) else "")))
            return True
        halves = first.watch
        if halves is None:
            first.settle((True, message.get("result")))
            return True
        halves.replied = True
        # Watching was on already in this form: no first event comes, the
        # last one holds.
        current = halves.activity if halves.activity is not None else (
            self.last if was_watching and not switched else None)
        if current is not None:
            self._watches.remove(first)
            first.settle((True, current))
            return True
        return False

    def ended(self, error: BaseException) -> List[Pending]:
        """The child is gone: fails everything it owed and returns what was
        failed."""
        failed = [p for p in self._owed.values() if not p.abandoned]
        failed += [w for w in self._watches if w not in failed]
        self._owed.clear()
        self._watches.clear()
        for pending in failed:
            pending.settle((False, error))
        return failed

    def _event(self, name: str, message: Dict[str, Any], line: str) -> bool:
        settled = False
        if name == "mic.activity":
            activity = read_activity(message)
            if activity is None:
                self._problem("a mic.activity event of another shape", line)
                return False
            self.last = activity
            for watch in list(self._watches):
                halves = watch.watch
                if halves is None or halves.activity is not None:
                    continue
                halves.activity = activity
                if halves.replied:
                    self._watches.remove(watch)
                    watch.settle((True, activity))
                    settled = True
            self.on_activity(activity)
        self.on_event(name, message)
        return settled

    def _problem(self, text: str, line: str) -> None:
        self.on_protocol_error(SidecarProtocolError(f"the sidecar wrote {text}", line))


class RestartCount:
    """Restarts in a row under a policy, for both clients: one more each time
    a child ends, counted from none again once a child ran the policy's
    reset_after seconds."""

    def __init__(self) -> None:
        self._attempts = 0

    def next(self, policy: RestartPolicy, started_at: float) -> Optional[Tuple[int, float]]:
        """The next attempt's number and pause for a child started at
        ``started_at`` (time.monotonic()) that has just ended; None once
        max_attempts in a row are spent."""
        if time.monotonic() - started_at >= policy.reset_after:
            self._attempts = 0
        if self._attempts >= policy.max_attempts:
            return None
        self._attempts += 1
        return self._attempts, policy.delay(self._attempts)


class WatchWish:
    """Whether the host wants watching on, and in which form, for a restart
    to switch it back on: a watch counts from the moment it is on its way to
    a child, unwatch() ends it, and a watch given up before it was written
    leaves it as the other requests made it."""

    def __init__(self) -> None:
        # (on, responsible) as the watches written and unwatch() left it.
        self._written = (False, False)
        # The watches on their way and not written yet, in order, with their form.
        self._queued: List[Tuple[Pending, bool]] = []

    @property
    def on(self) -> bool:
        return bool(self._queued) or self._written[0]

    @property
    def responsible(self) -> bool:
        return self._queued[-1][1] if self._queued else self._written[1]

    def queued(self, watch: Pending, responsible: bool) -> None:
        self._queued.append((watch, responsible))

    def counted(self, watch: Pending) -> None:
        """watch is on its way no more: written, or failed with its child
        (the host asked for it all the same)."""
        for index, (queued, responsible) in enumerate(self._queued):
            if queued is watch:
                del self._queued[index]
                self._written = (True, responsible)
                return

    def given_up(self, watch: Pending) -> None:
        self._queued = [(queued, form) for queued, form in self._queued if queued is not watch]

    def off(self) -> None:
        """unwatch(), or a watch refused while the child does not watch:
        the watches before it no longer count."""
        self._queued.clear()
        self._written = (False, self._written[1])


def new_watch_halves(responsible: bool = False) -> "_WatchHalves":
    return _WatchHalves(responsible=responsible)


class LineBuffer:
    """Splits the bytes read into lines at each line feed (not part of the
    line). A long line that comes in many reads is joined once."""

    def __init__(self) -> None:
        self._pieces: List[bytes] = []

    def push(self, chunk: bytes) -> List[bytes]:
        lines = chunk.split(b"\n")
        if len(lines) == 1:
            self._pieces.append(chunk)
            return []
        if self._pieces:
            self._pieces.append(lines[0])
            lines[0] = b"".join(self._pieces)
        rest = lines.pop()
        self._pieces = [rest] if rest else []
        return lines

    def end(self) -> Optional[bytes]:
        """What is left after the last line feed, if anything."""
        rest = b"".join(self._pieces)
        self._pieces = []
        return rest or None


def decode_line(line: bytes) -> Optional[str]:
    """A line as text; None when it is not UTF-8."""
    try:
        return line.decode("utf-8")
    except UnicodeDecodeError:
        return None


def limit_of(timeout: Optional[float]) -> Optional[float]:
    """A time limit in seconds: None, 0 or infinity mean none; a longer one
    than a thread can wait (about 292 years) is cut to that."""
    if timeout is None or timeout <= 0 or timeout != timeout or timeout == float("inf"):
        return None
    return min(float(timeout), threading.TIMEOUT_MAX)


def close_wait_of(timeout: Optional[float]) -> Optional[float]:
    """How long close() waits before it kills the child, in seconds: None
    or infinity for ever, 0 or less not at all."""
    if timeout is None or timeout != timeout or timeout == float("inf"):
        return None
    return min(max(float(timeout), 0.0), threading.TIMEOUT_MAX)


def exit_description(code: Optional[int], signal: Optional[int]) -> str:
    return f"signal {signal}" if signal is not None else f"status {code}"


def split_returncode(returncode: Optional[int]) -> Tuple[Optional[int], Optional[int]]:
    """subprocess's returncode as (exit status, signal)."""
    if returncode is None:
        return None, None
    if returncode < 0:
        return None, -returncode
    return returncode, None
