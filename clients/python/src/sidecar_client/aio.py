"""AsyncSidecarClient: the sidecar client for asyncio, over the same
protocol code as the synchronous one (its methods are coroutines, its
listeners run on the event loop).

Standard output is read from the moment the child starts, so no event is
lost; after a line settles a request, the client yields to the loop before
the next line, so code right after an ``await`` sees every later line.
Writes wait for the pipe to drain. Cancelling a request's task gives the
request up: one not written yet is never sent, and the late reply of one
written is read and dropped.
"""

from __future__ import annotations

import asyncio
import subprocess
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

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
from .client import DEFAULT_CLOSE_TIMEOUT, DEFAULT_REQUEST_TIMEOUT, EVENTS, ChildExtras, Listener
from .errors import SidecarExitError, SidecarProtocolError, SidecarRequestError, SidecarTimeoutError
from .types import ExitInfo, HelloResult, MicActivity, RestartPolicy, WindowBounds

_NOT_GIVEN: Any = object()


@dataclass(eq=False)
class _Child:
    process: "asyncio.subprocess.Process"
    exchange: Exchange
    started_at: float
    writes: "asyncio.Queue[Optional[Pending]]" = field(default_factory=asyncio.Queue)
    end_requested: bool = False
    finished: asyncio.Event = field(default_factory=asyncio.Event)
    exit: Optional[ExitInfo] = None
    tasks: List["asyncio.Task[None]"] = field(default_factory=list)


class AsyncSidecarClient:
    """A running sidecar on an asyncio loop. Make one with
    ``await AsyncSidecarClient.start(...)``; use it from that loop only."""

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
        self._listeners: Dict[str, List[Listener]] = {name: [] for name in EVENTS}
        self._child: Optional[_Child] = None
        self._next_id = 1
        self._waiting_for_child: List[Pending] = []
        # Whether (and in which form) a restart switches watching back on.
        self._wish = WatchWish()
        self._closing = False
        self._restart_handle: Optional[asyncio.TimerHandle] = None
        # Set while a restart starts its child, and set when it is over.
        self._respawning: Optional[asyncio.Event] = None
        self._ever_started = False
        self._restarts = RestartCount()
        self._last_exit: Optional[ExitInfo] = None
        self._background: "set[asyncio.Task[Any]]" = set()

    @classmethod
    async def start(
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
    ) -> "AsyncSidecarClient":
        """As SidecarClient.start, for asyncio."""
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
        return await client._started(handshake)

    async def _started(self, handshake: bool = True) -> "AsyncSidecarClient":
        """Starts the first child of a client made by the constructor, as
        start() does."""
        error = await self._spawn()
        if error is not None:
            raise SidecarExitError(f"cannot start {self._executable}: {error}") from error
        if handshake:
            try:
                await self.hello()
            except SidecarExitError as ended:
                await self._discard()
                raise SidecarExitError(
                    f"cannot start {self._executable}: it exited"
                    f" ({exit_description(ended.exit_code, ended.signal)}) before it answered hello",
                    ended.exit_code,
                    ended.signal,
                ) from None
            except BaseException:
                await self._discard()
                raise
        self._ever_started = True
        return self

    async def __aenter__(self) -> "AsyncSidecarClient":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def on(self, event: str, listener: Listener) -> None:
        """Calls listener for each event of that name (see EVENTS), on the loop."""
        self._listeners[self._event_name(event)].append(listener)

    def off(self, event: str, listener: Listener) -> None:
        listeners = self._listeners[self._event_name(event)]
        if listener in listeners:
            listeners.remove(listener)

    @staticmethod
    def _event_name(event: str) -> str:
        if event not in EVENTS:
            raise ValueError(f"no event {event!r}; the events are {', '.join(EVENTS)}")
        return event

    @property
    def pid(self) -> Optional[int]:
        child = self._child
        return child.process.pid if child is not None else None

    @property
    def process(self) -> Optional["asyncio.subprocess.Process"]:
        child = self._child
        return child.process if child is not None else None

    @property
    def activity(self) -> Optional[MicActivity]:
        child = self._child
        return child.exchange.last if child is not None and child.exchange.watching else None

    @property
    def watching(self) -> bool:
        return self._wish.on

    async def hello(self, *, timeout: Optional[float] = _NOT_GIVEN) -> HelloResult:
        return HelloResult.read(await self.request("hello", timeout=timeout))

    async def watch(self, *, responsible: bool = False, timeout: Optional[float] = _NOT_GIVEN) -> MicActivity:
        """As SidecarClient.watch."""
        try:
            params = {"responsible": True} if responsible else _NOT_GIVEN
            result: MicActivity = await self._call("activity.watch", params, responsible, timeout, watch=True)
        except SidecarRequestError:
            child = self._child
            if child is None or not child.exchange.watching:
                self._wish.off()
            raise
        return result

    async def unwatch(self, *, timeout: Optional[float] = _NOT_GIVEN) -> None:
        self._wish.off()
        await self._call("activity.unwatch", None, False, timeout)

    async def app_window(self, pid: int, *, timeout: Optional[float] = _NOT_GIVEN) -> Optional[WindowBounds]:
        return WindowBounds.read(await self._call("app.window", {"pid": pid}, True, timeout))

    async def request(self, method: str, params: Any = _NOT_GIVEN, *, timeout: Optional[float] = _NOT_GIVEN) -> Any:
        return await self._call(method, params, params is not _NOT_GIVEN, timeout)

    async def close(self) -> ExitInfo:
        """As SidecarClient.close."""
        self._closing = True
        if self._restart_handle is not None:
            self._restart_handle.cancel()
            self._restart_handle = None
        if self._respawning is not None:
            # A restart starting its child: that child is ended too.
            await self._respawning.wait()
        waiting, self._waiting_for_child = self._waiting_for_child, []
        for pending in waiting:
            pending.settle((False, SidecarExitError("the client was closed")))
        child = self._child
        if child is not None:
            if not child.end_requested:
                child.end_requested = True
                child.writes.put_nowait(None)
            try:
                await asyncio.wait_for(child.finished.wait(), close_wait_of(self._close_timeout))
            except asyncio.TimeoutError:
                _kill(child.process)
                await child.finished.wait()
        exit = child.exit if child is not None and child.exit is not None else self._last_exit
        if exit is None:
            exit = ExitInfo(code=None, signal=None, will_restart=False)
        return ExitInfo(code=exit.code, signal=exit.signal, will_restart=False, error=exit.error)

    async def _call(self, method: str, params: Any, has_params: bool, timeout: Optional[float], watch: bool = False) -> Any:
        limit = limit_of(self._request_timeout if timeout is _NOT_GIVEN else timeout)
        future: "asyncio.Future[Any]" = asyncio.get_running_loop().create_future()

        def settle(outcome: Outcome) -> None:
            if future.done():
                return
            if outcome[0]:
                future.set_result(outcome[1])
            else:
                future.set_exception(outcome[1])

        pending = self._send(method, params, has_params, settle, watch)
        try:
            return await asyncio.wait_for(asyncio.shield(future), limit)
        except asyncio.TimeoutError:
            self._abandon(pending)
            if future.done():
                return future.result()
            raise SidecarTimeoutError(method, limit or 0.0) from None
        except asyncio.CancelledError:
            self._abandon(pending)
            raise
        finally:
            if not future.done():
                future.cancel()
            elif not future.cancelled():
                future.exception()  # retrieved: no "never retrieved" warning

    def _send(self, method: str, params: Any, has_params: bool, settle: Callable[[Outcome], None], watch: bool) -> Pending:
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
            child.writes.put_nowait(pending)
        elif self._restart is not None and (self._restart_handle is not None or self._respawning is not None):
            self._waiting_for_child.append(pending)
        else:
            last = self._last_exit
            settle((False, SidecarExitError(
                "the sidecar is not running", last.code if last else None, last.signal if last else None)))
            return pending
        if watch:
            self._wish.queued(pending, has_params)
        return pending

    def _abandon(self, pending: Pending) -> None:
        child = self._child
        unwritten = child.exchange.abandon(pending) if child is not None else True
        pending.abandoned = True
        if pending in self._waiting_for_child:
            self._waiting_for_child.remove(pending)
        if unwritten and not pending.written:
            self._wish.given_up(pending)

    async def _spawn(self) -> Optional[BaseException]:
        extras = self._extras() if self._extras is not None else ChildExtras()
        stderr: Any = {"pipe": subprocess.PIPE, "inherit": None, "ignore": subprocess.DEVNULL}[self._stderr]
        started_at = time.monotonic()
        try:
            process = await asyncio.create_subprocess_exec(
                self._executable,
                *self._args,
                *extras.args,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=stderr,
                cwd=self._cwd,
                env=self._env,
                pass_fds=tuple(extras.pass_fds),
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
        self._child = child
        child.tasks.append(asyncio.ensure_future(self._write(child)))
        child.tasks.append(asyncio.ensure_future(self._read(child)))
        self._emit("spawn", process.pid)
        return None

    async def _write(self, child: _Child) -> None:
        stdin = child.process.stdin
        assert stdin is not None
        try:
            while True:
                pending = await child.writes.get()
                if pending is None:
                    break
                if pending.abandoned:
                    continue
                pending.written = True
                self._wish.counted(pending)
                stdin.write(pending.line)
                await stdin.drain()
        except (OSError, RuntimeError):
            pass  # the child has gone: its exit tells
        finally:
            try:
                stdin.close()
            except (OSError, RuntimeError):
                pass

    async def _read(self, child: _Child) -> None:
        stdout = child.process.stdout
        assert stdout is not None
        stderr_task = None
        if child.process.stderr is not None:
            stderr_task = asyncio.ensure_future(self._read_stderr(child.process.stderr))
        lines = LineBuffer()
        while True:
            try:
                chunk = await stdout.read(65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            for line in lines.push(chunk):
                if self._handle(child, line):
                    # The code after the settled await runs before the next line.
                    await asyncio.sleep(0)
        rest = lines.end()
        if rest is not None:
            self._handle(child, rest)
        if stderr_task is not None:
            await stderr_task
        code, signal = split_returncode(await child.process.wait())
        self._ended(child, child.started_at, code, signal, None)

    def _handle(self, child: _Child, raw: bytes) -> bool:
        """Handles one line; True when it settled a request."""
        line = decode_line(raw)
        if line is None:
            text = raw.decode("utf-8", "replace")
            self._emit("line", text)
            self._emit("protocol_error", SidecarProtocolError("the sidecar wrote a line that is not UTF-8", text))
            return False
        self._emit("line", line)
        return child.exchange.receive(line)

    async def _read_stderr(self, stream: asyncio.StreamReader) -> None:
        lines = LineBuffer()
        while True:
            chunk = await stream.read(65536)
            if not chunk:
                break
            for line in lines.push(chunk):
                self._emit("stderr", line.decode("utf-8", "replace"))
        rest = lines.end()
        if rest is not None:
            self._emit("stderr", rest.decode("utf-8", "replace"))

    def _ended(
        self,
        child: Optional[_Child],
        started_at: float,
        code: Optional[int],
        signal: Optional[int],
        error: Optional[BaseException],
    ) -> None:
        failure = SidecarExitError(
            f"the sidecar could not be started: {error}" if error is not None
            else f"the sidecar exited ({exit_description(code, signal)})",
            code,
            signal,
        )
        if child is not None:
            for pending in child.exchange.ended(failure):
                self._wish.counted(pending)
            child.writes.put_nowait(None)
            if self._child is child:
                self._child = None
        will_restart = self._schedule_restart(started_at)
        info = ExitInfo(code=code, signal=signal, will_restart=will_restart, error=error)
        if child is not None:
            child.exit = info
        self._last_exit = info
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
        self._restart_handle = asyncio.get_running_loop().call_later(
            delay, lambda: self._keep(self._respawn(attempt, delay)))
        return True

    async def _respawn(self, attempt: int, delay: float) -> None:
        if self._closing:
            return
        self._restart_handle = None
        respawning = self._respawning = asyncio.Event()
        self._emit("restart", attempt, delay)
        error = await self._spawn()
        self._respawning = None
        respawning.set()
        if error is not None:
            self._ended(None, time.monotonic(), None, None, error)
            return
        child = self._child
        if child is None or self._closing:
            return  # close() ends it
        waiting, self._waiting_for_child = self._waiting_for_child, []
        if self._wish.on:
            self._keep(self._rewatch())
        for pending in waiting:
            if pending.abandoned:
                continue
            child.exchange.owe(pending)
            child.writes.put_nowait(pending)

    async def _rewatch(self) -> None:
        try:
            await self.watch(responsible=self._wish.responsible)
        except Exception as error:  # noqa: BLE001 - told to the listeners
            self._emit("watch_error", error)

    def _keep(self, coroutine: Any) -> None:
        task = asyncio.ensure_future(coroutine)
        self._background.add(task)
        task.add_done_callback(self._background.discard)

    async def _discard(self) -> None:
        self._closing = True
        child = self._child
        if child is not None:
            _kill(child.process)
            await child.finished.wait()

    def _emit(self, event: str, *args: Any) -> None:
        for listener in list(self._listeners[event]):
            try:
                listener(*args)
            except Exception:  # noqa: BLE001 - a listener's fault is not the client's
                sys.excepthook(*sys.exc_info())


def _kill(process: "asyncio.subprocess.Process") -> None:
    try:
        process.kill()
    except ProcessLookupError:
        pass
