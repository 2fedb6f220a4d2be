"""SidecarClient: starts the sidecar as a child process and speaks its
protocol over the child's standard input and output, from any thread.

Each child has a reader thread (standard output, from the moment it
starts, so no event is lost), a writer thread (requests wait there while
the pipe is full, so a request never blocks its caller past its time limit)
and, with stderr="pipe", a thread for standard error. Listeners run one at a
time, in order, on the client's own dispatch thread, so a listener may make
requests and wait for them. All threads are daemons: an open client does not
keep the interpreter alive, and the child sees the end of its input when
the host exits.
"""

from __future__ import annotations

import os
import queue
import subprocess
import threading
import time
from concurrent.futures import Future
from concurrent.futures import TimeoutError as FutureTimeout
from dataclasses import dataclass, field
from typing import IO, Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from ._protocol import (
    Exchange,
    LineBuffer,
    Outcome,
    Pending,
    RestartCount,
    WatchWish,
    close_wait_of,
    decode_line,
    encode_request,
    exit_description,
    limit_of,
    new_watch_halves,
    split_returncode,
)
from .errors import SidecarExitError, SidecarProtocolError, SidecarRequestError, SidecarTimeoutError
from .types import ExitInfo, HelloResult, MicActivity, RestartPolicy, WindowBounds

Listener = Callable[..., None]

#: The events a client tells of, and what their listeners get.
EVENTS = (
    "mic_activity",  # (MicActivity): the whole current state
    "event",  # (name, message): every event line, including ones this version does not know
    "spawn",  # (pid): a child started, the first or one after a restart
    "exit",  # (ExitInfo): a child ended; what it owed has been failed
    "restart",  # (attempt, delay): a new child is being started
    "watch_error",  # (error): watching could not be switched back on after a restart
    "stderr",  # (line): a line of the child's standard error (stderr="pipe")
    "line",  # (line): every line of the child's standard output
    "protocol_error",  # (SidecarProtocolError): a line this client cannot read, dropped
)

DEFAULT_REQUEST_TIMEOUT = 10.0
DEFAULT_CLOSE_TIMEOUT = 5.0
_NOT_GIVEN: Any = object()


@dataclass
class ChildExtras:
    """What a harness adds to each child: arguments, descriptors it
    inherits, and what to do once it runs (or failed to)."""

    args: Sequence[str] = ()
    pass_fds: Sequence[int] = ()
    #: Called with True once the child runs, with False when it could not be started.
    started: Callable[[bool], None] = lambda spawned: None


@dataclass(eq=False)
class _Child:
    process: "subprocess.Popen[bytes]"
    exchange: Exchange
    started_at: float
    writes: "queue.Queue[Optional[Pending]]" = field(default_factory=queue.Queue)
    end_requested: bool = False
    finished: threading.Event = field(default_factory=threading.Event)
    exit: Optional[ExitInfo] = None


class SidecarClient:
    """A running sidecar. Make one with SidecarClient.start(); every method
    may be called from any thread."""

    def __init__(
        self,
        executable: str,
        *,
        args: Sequence[str] = (),
        cwd: Optional[str] = None,
        env: Optional[Mapping[str, str]] = None,
        request_timeout: Optional[float] = DEFAULT_REQUEST_TIMEOUT,
        restart: Union[bool, RestartPolicy] = False,
        close_timeout: Optional[float] = DEFAULT_CLOSE_TIMEOUT,
        stderr: str = "pipe",
        extras: Optional[Callable[[], ChildExtras]] = None,
    ) -> None:
        if stderr not in ("pipe", "inherit", "ignore"):
            raise ValueError(f"stderr must be 'pipe', 'inherit' or 'ignore', not {stderr!r}")
        self._executable = executable
        self._args = list(args)
        self._cwd = cwd
        self._env = dict(env) if env is not None else None
        self._request_timeout = request_timeout
        self._restart = RestartPolicy() if restart is True else (restart or None)
        self._close_timeout = close_timeout
        self._stderr = stderr
        self._extras = extras
        self._lock = threading.RLock()
        self._listeners: Dict[str, List[Listener]] = {name: [] for name in EVENTS}
        self._dispatch: "queue.Queue[Optional[Tuple[Tuple[Listener, ...], Tuple[Any, ...]]]]" = queue.Queue()
        self._child: Optional[_Child] = None
        self._next_id = 1
        # Requests made while no child runs and one is about to be started.
        self._waiting_for_child: List[Pending] = []
        # Whether (and in which form) a restart switches watching back on.
        self._wish = WatchWish()
        self._closing = False
        self._restart_timer: Optional[threading.Timer] = None
        self._respawning = False
        # Told when a restart's start is over, so that close() ends its child too.
        self._respawned = threading.Condition(self._lock)
        self._ever_started = False
        self._restarts = RestartCount()
        self._last_exit: Optional[ExitInfo] = None
        self._dispatcher = threading.Thread(target=self._run_dispatch, name="sidecar-dispatch", daemon=True)
        self._dispatcher.start()

    @classmethod
    def start(
        cls,
        executable: str,
        *,
        args: Sequence[str] = (),
        cwd: Optional[str] = None,
        env: Optional[Mapping[str, str]] = None,
        request_timeout: Optional[float] = DEFAULT_REQUEST_TIMEOUT,
        restart: Union[bool, RestartPolicy] = False,
        close_timeout: Optional[float] = DEFAULT_CLOSE_TIMEOUT,
        stderr: str = "pipe",
        handshake: bool = True,
        extras: Optional[Callable[[], ChildExtras]] = None,
    ) -> "SidecarClient":
        """Starts the sidecar and returns once it has answered hello (with
        handshake=False, once it runs). Raises SidecarExitError when it
        cannot be started or exits first, the request's error when hello
        fails or times out (the child is killed then); no restart is tried.

        request_timeout: the time limit of every request in seconds (None, 0
        or infinity for none). restart: True or a RestartPolicy to start a
        new child when one ends without close(). close_timeout: how long
        close() waits before it kills the child (None: never). stderr:
        "pipe" (each line a "stderr" event), "inherit" or "ignore"."""
        client = cls(
            executable,
            args=args,
            cwd=cwd,
            env=env,
            request_timeout=request_timeout,
            restart=restart,
            close_timeout=close_timeout,
            stderr=stderr,
            extras=extras,
        )
        return client._started(handshake)

    def _started(self, handshake: bool = True) -> "SidecarClient":
        """Starts the first child of a client made by the constructor (whose
        listeners may already be there) as start() does."""
        error = self._spawn()
        if error is not None:
            self._stop_dispatch()
            raise SidecarExitError(f"cannot start {self._executable}: {error}") from error
        if handshake:
            try:
                self.hello()
            except SidecarExitError as ended:
                self._discard()
                raise SidecarExitError(
                    f"cannot start {self._executable}: it exited"
                    f" ({exit_description(ended.exit_code, ended.signal)}) before it answered hello",
                    ended.exit_code,
                    ended.signal,
                ) from None
            except BaseException:
                self._discard()
                raise
        self._ever_started = True
        return self

    def __enter__(self) -> "SidecarClient":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # Listeners.

    def on(self, event: str, listener: Listener) -> None:
        """Calls listener for each event of that name (see EVENTS), on the
        client's dispatch thread."""
        with self._lock:
            self._listeners[self._event_name(event)].append(listener)

    def off(self, event: str, listener: Listener) -> None:
        with self._lock:
            listeners = self._listeners[self._event_name(event)]
            if listener in listeners:
                listeners.remove(listener)

    @staticmethod
    def _event_name(event: str) -> str:
        if event not in EVENTS:
            raise ValueError(f"no event {event!r}; the events are {', '.join(EVENTS)}")
        return event

    # State.

    @property
    def pid(self) -> Optional[int]:
        """The running child's process id, if one runs."""
        child = self._child
        return child.process.pid if child is not None else None

    @property
    def process(self) -> Optional["subprocess.Popen[bytes]"]:
        """The running child, if one runs."""
        child = self._child
        return child.process if child is not None else None

    @property
    def activity(self) -> Optional[MicActivity]:
        """The last mic.activity of the running child while watching."""
        with self._lock:
            child = self._child
            return child.exchange.last if child is not None and child.exchange.watching else None

    @property
    def watching(self) -> bool:
        """Whether the host has switched watching on (and not off again)."""
        return self._wish.on

    # Requests.

    def hello(self, *, timeout: Optional[float] = _NOT_GIVEN) -> HelloResult:
        """The handshake: protocol number, platform and capabilities."""
        return HelloResult.read(self.request("hello", timeout=timeout))

    def watch(self, *, responsible: bool = False, timeout: Optional[float] = _NOT_GIVEN) -> MicActivity:
        """Switches watching on and returns the current state: the first
        event of the new watcher, whether it came before or after the reply,
        or the last event when watching was on already in that form. Every
        event also goes to the "mic_activity" listeners. The time limit
        covers the reply and the first event. responsible=True: each app
        also names the process responsible for it (a second watch in the
        other form switches every later event to it)."""
        try:
            params = {"responsible": True} if responsible else _NOT_GIVEN
            result: MicActivity = self._call("activity.watch", params, responsible, timeout, watch=True)
        except SidecarRequestError:
            with self._lock:
                child = self._child
                if child is None or not child.exchange.watching:
                    self._wish.off()
            raise
        return result

    def unwatch(self, *, timeout: Optional[float] = _NOT_GIVEN) -> None:
        """Switches watching off; no mic_activity follows the return."""
        with self._lock:
            self._wish.off()
        self._call("activity.unwatch", None, False, timeout)

    def app_window(self, pid: int, *, timeout: Optional[float] = _NOT_GIVEN) -> Optional[WindowBounds]:
        """The bounds of the first qualifying window of the process or of the
        process responsible for it, or None. pid: 0 to 4294967295."""
        return WindowBounds.read(self._call("app.window", {"pid": pid}, True, timeout))

    def request(self, method: str, params: Any = _NOT_GIVEN, *, timeout: Optional[float] = _NOT_GIVEN) -> Any:
        """Any request; returns its result, raises SidecarRequestError for an
        error reply."""
        return self._call(method, params, params is not _NOT_GIVEN, timeout)

    def close(self) -> ExitInfo:
        """Ends the child cleanly: closes its standard input after the
        requests made so far, lets it answer them and returns its exit
        (killing it after close_timeout). No restart follows."""
        with self._lock:
            self._closing = True
            if self._restart_timer is not None:
                self._restart_timer.cancel()
                self._restart_timer = None
            while self._respawning:
                self._respawned.wait()
            waiting, self._waiting_for_child = self._waiting_for_child, []
            child = self._child
            if child is not None and not child.end_requested:
                child.end_requested = True
                child.writes.put(None)
        for pending in waiting:
            pending.settle((False, SidecarExitError("the client was closed")))
        if child is not None:
            limit = close_wait_of(self._close_timeout)
            if not child.finished.wait(limit):
                child.process.kill()
                child.finished.wait()
        self._stop_dispatch()
        exit = child.exit if child is not None and child.exit is not None else self._last_exit
        if exit is None:
            exit = ExitInfo(code=None, signal=None, will_restart=False)
        return ExitInfo(code=exit.code, signal=exit.signal, will_restart=False, error=exit.error)

    # The machinery.

    def _call(self, method: str, params: Any, has_params: bool, timeout: Optional[float], watch: bool = False) -> Any:
        limit = limit_of(self._request_timeout if timeout is _NOT_GIVEN else timeout)
        future: "Future[Any]" = Future()

        def settle(outcome: Outcome) -> None:
            if future.done():
                return
            if outcome[0]:
                future.set_result(outcome[1])
            else:
                future.set_exception(outcome[1])

        pending = self._send(method, params, has_params, settle, watch)
        try:
            return future.result(limit)
        except FutureTimeout:
            self._abandon(pending)
            if future.done():  # settled meanwhile
                return future.result()
            raise SidecarTimeoutError(method, limit or 0.0) from None

    def _send(self, method: str, params: Any, has_params: bool, settle: Callable[[Outcome], None], watch: bool) -> Pending:
        with self._lock:
            line = encode_request(self._next_id, method, params, has_params=has_params)
            pending = Pending(id=self._next_id, method=method, line=line, settle=settle)
            if watch:
                pending.watch = new_watch_halves(responsible=has_params)
            self._next_id += 1
            if self._closing:
                settle((False, SidecarExitError("the client was closed")))
                return pending
            child = self._child
            if child is not None and child.exit is None and not child.end_requested:
                child.exchange.owe(pending)
                child.writes.put(pending)
            elif self._restart is not None and (self._restart_timer is not None or self._respawning):
                # Sent to the next child; failed if none comes.
                self._waiting_for_child.append(pending)
            else:
                last = self._last_exit
                settle((False, SidecarExitError(
                    "the sidecar is not running", last.code if last else None, last.signal if last else None)))
                return pending
            # Only a watch on its way to a child switches watching on.
            if watch:
                self._wish.queued(pending, has_params)
            return pending

    def _abandon(self, pending: Pending) -> None:
        with self._lock:
            child = self._child
            unwritten = child.exchange.abandon(pending) if child is not None else True
            pending.abandoned = True
            if pending in self._waiting_for_child:
                self._waiting_for_child.remove(pending)
            if unwritten and not pending.written:
                self._wish.given_up(pending)

    def _spawn(self) -> Optional[BaseException]:
        """Starts a child; the error when none could be started."""
        extras = self._extras() if self._extras is not None else ChildExtras()
        stderr: Any = {"pipe": subprocess.PIPE, "inherit": None, "ignore": subprocess.DEVNULL}[self._stderr]
        started_at = time.monotonic()
        try:
            process = subprocess.Popen(
                [self._executable, *self._args, *extras.args],
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=stderr,
                cwd=self._cwd,
                env=self._env,
                pass_fds=tuple(extras.pass_fds),
                bufsize=0,
            )
        except (OSError, ValueError) as error:
            extras.started(False)
            return error
        extras.started(True)
        exchange = Exchange(
            on_activity=lambda activity: self._emit("mic_activity", activity),
            on_event=lambda name, message: self._emit("event", name, message),
            on_protocol_error=lambda error: self._emit("protocol_error", error),
        )
        child = _Child(process=process, exchange=exchange, started_at=started_at)
        with self._lock:
            self._child = child
        threading.Thread(target=self._write, args=(child,), name="sidecar-writer", daemon=True).start()
        threading.Thread(target=self._read, args=(child,), name="sidecar-reader", daemon=True).start()
        if process.stderr is not None:
            threading.Thread(target=self._read_stderr, args=(process.stderr,), name="sidecar-stderr", daemon=True).start()
        self._emit("spawn", process.pid)
        return None

    def _write(self, child: _Child) -> None:
        stdin = child.process.stdin
        assert stdin is not None
        try:
            while True:
                pending = child.writes.get()
                if pending is None:
                    break
                with self._lock:
                    if pending.abandoned:
                        continue
                    pending.written = True
                    self._wish.counted(pending)
                # A signal can end a write part of the way: the rest follows.
                line = memoryview(pending.line)
                while line:
                    line = line[stdin.write(line):]
        except OSError:
            pass  # the child has gone: its exit tells
        finally:
            try:
                stdin.close()
            except OSError:
                pass

    def _read(self, child: _Child) -> None:
        stdout = child.process.stdout
        assert stdout is not None
        lines = LineBuffer()
        while True:
            try:
                chunk = os.read(stdout.fileno(), 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            for line in lines.push(chunk):
                self._handle(child, line)
        rest = lines.end()
        if rest is not None:
            self._handle(child, rest)
        stdout.close()
        code, signal = split_returncode(child.process.wait())
        self._ended(child, child.started_at, code, signal, None)

    def _handle(self, child: _Child, raw: bytes) -> None:
        line = decode_line(raw)
        if line is None:
            self._emit("line", raw.decode("utf-8", "replace"))
            self._emit("protocol_error", SidecarProtocolError("the sidecar wrote a line that is not UTF-8", raw.decode("utf-8", "replace")))
            return
        self._emit("line", line)
        with self._lock:
            child.exchange.receive(line)

    def _read_stderr(self, stream: IO[bytes]) -> None:
        lines = LineBuffer()
        while True:
            try:
                chunk = os.read(stream.fileno(), 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            for line in lines.push(chunk):
                self._emit("stderr", line.decode("utf-8", "replace"))
        rest = lines.end()
        if rest is not None:
            self._emit("stderr", rest.decode("utf-8", "replace"))
        stream.close()

    def _ended(
        self,
        child: Optional[_Child],
        started_at: float,
        code: Optional[int],
        signal: Optional[int],
        error: Optional[BaseException],
    ) -> None:
        """Fails what the child owed, tells of its end and schedules the
        next one (child None: a start that made no child)."""
        failure = SidecarExitError(
            f"the sidecar could not be started: {error}" if error is not None
            else f"the sidecar exited ({exit_description(code, signal)})",
            code,
            signal,
        )
        with self._lock:
            if child is not None:
                for pending in child.exchange.ended(failure):
                    self._wish.counted(pending)
                child.writes.put(None)  # the writer stops
                if self._child is child:
                    self._child = None
            will_restart = self._schedule_restart(started_at)
            info = ExitInfo(code=code, signal=signal, will_restart=will_restart, error=error)
            if child is not None:
                child.exit = info
            self._last_exit = info
            waiting: List[Pending] = []
            if not will_restart:
                waiting, self._waiting_for_child = self._waiting_for_child, []
        for pending in waiting:
            pending.settle((False, failure))
        self._emit("exit", info)
        if child is not None:
            child.finished.set()

    def _schedule_restart(self, started_at: float) -> bool:
        policy = self._restart
        if policy is None or self._closing or not self._ever_started:
            return False
        upcoming = self._restarts.next(policy, started_at)
        if upcoming is None:
            return False
        attempt, delay = upcoming
        timer = threading.Timer(delay, self._respawn, args=(attempt, delay))
        timer.daemon = True
        self._restart_timer = timer
        timer.start()
        return True

    def _respawn(self, attempt: int, delay: float) -> None:
        with self._lock:
            if self._closing:
                return
            self._restart_timer = None
            self._respawning = True
        self._emit("restart", attempt, delay)
        error = self._spawn()
        with self._lock:
            self._respawning = False
            self._respawned.notify_all()
            if error is not None:
                # Told as the exit of a child that never ran; the next attempt follows.
                self._ended(None, time.monotonic(), None, None, error)
                return
            child = self._child
            if child is None or self._closing:
                return  # close() ends it
            waiting, self._waiting_for_child = self._waiting_for_child, []
            rewatch = self._wish.on
        if rewatch:
            threading.Thread(target=self._rewatch, name="sidecar-rewatch", daemon=True).start()
        with self._lock:
            for pending in waiting:
                if pending.abandoned:
                    continue
                child.exchange.owe(pending)
                child.writes.put(pending)

    def _rewatch(self) -> None:
        try:
            self.watch(responsible=self._wish.responsible)
        except Exception as error:  # noqa: BLE001 - told to the listeners
            self._emit("watch_error", error)

    def _discard(self) -> None:
        """A child whose start failed after it ran: killed, and its end awaited."""
        with self._lock:
            self._closing = True
            child = self._child
        if child is not None:
            try:
                child.process.kill()
            except OSError:
                pass
            child.finished.wait()
        self._stop_dispatch()

    def _emit(self, event: str, *args: Any) -> None:
        # The listeners of this moment: one added later misses what came before.
        with self._lock:
            listeners = tuple(self._listeners[event])
        if listeners:
            self._dispatch.put((listeners, args))

    def _stop_dispatch(self) -> None:
        """Tells the listeners what is queued, then stops telling."""
        self._dispatch.put(None)
        if threading.current_thread() is not self._dispatcher:
            self._dispatcher.join()

    def _run_dispatch(self) -> None:
        while True:
            item = self._dispatch.get()
            if item is None:
                return
            listeners, args = item
            for listener in listeners:
                try:
                    listener(*args)
                except Exception:  # noqa: BLE001 - a listener's fault is not the client's
                    import traceback

                    traceback.print_exc()
