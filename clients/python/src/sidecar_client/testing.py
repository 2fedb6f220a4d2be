"""A harness for hosts' own tests: sidecar-sim started on a scenario, with a
client on its protocol and its control channel on a pipe of its own.
command() changes the simulated machine; sync() returns once every command
before it has been carried out (its acknowledgement comes on the
simulator's standard error), so a test never needs to sleep. Simulator is
synchronous, AsyncSimulator is for asyncio. See docs/simulator.md in the
repository for scenarios and commands.
"""

from __future__ import annotations

import asyncio
import json
import os
import select
import shutil
import tempfile
import threading
import time
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from ._protocol import limit_of
from .aio import AsyncSidecarClient
from .client import ChildExtras, SidecarClient
from .errors import SidecarExitError, SidecarParamsError, SidecarTimeoutError
from .types import ExitInfo, RestartPolicy

#: A control command (a dict with "op"), a list of changes, or a line as it is.
SimCommand = Union[Mapping[str, Any], Sequence[Mapping[str, Any]], str]

_ACK_PREFIX = "sidecar-sim: sync "


def _command_line(command: SimCommand) -> bytes:
    if isinstance(command, str):
        return (command + "\n").encode("utf-8")
    try:
        return (json.dumps(command, ensure_ascii=False, allow_nan=False, separators=(",", ":")) + "\n").encode("utf-8")
    except (TypeError, ValueError, RecursionError) as error:
        raise SidecarParamsError("command", error) from error


def _scenario_path(scenario: Union[str, "os.PathLike[str]", Mapping[str, Any]]) -> Tuple[str, Optional[str]]:
    """The scenario's path, and the directory written for it, if any."""
    if not isinstance(scenario, Mapping):
        return os.fspath(scenario), None
    try:
        text = json.dumps(scenario, allow_nan=False)
    except (TypeError, ValueError, RecursionError) as error:
        raise SidecarParamsError("scenario", error) from error
    directory = tempfile.mkdtemp(prefix="sidecar-sim-")
    path = os.path.join(directory, "scenario.json")
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    return path, directory


class _Control:
    """The control pipe of each child: made before it starts, the read end
    handed to it and closed here once it runs."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._write_fd: Optional[int] = None
        self._read_fd: Optional[int] = None

    def extras(self) -> ChildExtras:
        read_fd, write_fd = os.pipe()
        self._read_fd = read_fd

        def started(spawned: bool) -> None:
            os.close(read_fd)
            with self._lock:
                old, self._write_fd = self._write_fd, (write_fd if spawned else None)
            if old is not None:
                os.close(old)
            if not spawned:
                os.close(write_fd)

        return ChildExtras(args=("--control-fd", str(read_fd)), pass_fds=(read_fd,), started=started)

    def write(self, line: bytes, deadline: Optional[float] = None) -> bool:
        """Writes the whole line, waiting while the pipe is full; False when
        the deadline (of time.monotonic) passed first. A line of at most
        PIPE_BUF bytes, as a sync command is, goes in whole or not at all,
        so one given up leaves nothing of it in the channel."""
        # A command still being written holds the channel; its line goes first.
        if not self._lock.acquire(timeout=-1 if deadline is None else max(0.0, deadline - time.monotonic())):
            return False
        try:
            return self._write_locked(line, deadline)
        finally:
            self._lock.release()

    def _write_locked(self, line: bytes, deadline: Optional[float]) -> bool:
        fd = self._write_fd
        if fd is None:
            raise SidecarExitError("sidecar-sim has no control channel open")
        os.set_blocking(fd, False)
        view = memoryview(line)
        try:
            while view:
                wait = None if deadline is None else deadline - time.monotonic()
                if wait is not None and wait <= 0:
                    return False
                if not select.select([], [fd], [], wait)[1]:
                    continue
                try:
                    view = view[os.write(fd, view):]
                except BlockingIOError:
                    pass
        except OSError as error:
            raise SidecarExitError(f"the control channel closed: {error}") from error
        return True

    def close(self) -> None:
        with self._lock:
            fd, self._write_fd = self._write_fd, None
        if fd is not None:
            os.close(fd)


class _Acknowledgements:
    """Matches the simulator's standard error to the syncs that wait."""

    def __init__(self) -> None:
        self.messages: List[str] = []
        self._lock = threading.Lock()
        self._waiting: Dict[str, Callable[[Optional[BaseException]], None]] = {}
        self._given_up: set[str] = set()
        self._next = 1

    def token(self, done: Callable[[Optional[BaseException]], None]) -> str:
        with self._lock:
            token = f"sync-{self._next}"
            self._next += 1
            self._waiting[token] = done
            return token

    def give_up(self, token: str) -> None:
        with self._lock:
            if self._waiting.pop(token, None) is not None:
                self._given_up.add(token)

    def line(self, line: str) -> None:
        if line.startswith(_ACK_PREFIX):
            try:
                token = json.loads(line[len(_ACK_PREFIX):])
            except ValueError:
                token = None
            if isinstance(token, str):
                with self._lock:
                    if token in self._given_up:
                        self._given_up.discard(token)
                        return
                    done = self._waiting.pop(token, None)
                if done is not None:
                    done(None)
                    return
        self.messages.append(line)

    def ended(self, info: ExitInfo) -> None:
        with self._lock:
            waiting, self._waiting = self._waiting, {}
            self._given_up.clear()
        for done in waiting.values():
            done(SidecarExitError("sidecar-sim exited before the sync", info.code, info.signal))


class Simulator:
    """sidecar-sim with a SidecarClient on its protocol (``client``) and its
    control channel. ``messages``: its other lines of standard error, such
    as a skipped command's message, there before the sync after it."""

    def __init__(self, client: SidecarClient, control: _Control, acks: _Acknowledgements,
                 sync_timeout: Optional[float], directory: Optional[str]) -> None:
        self.client = client
        self.messages = acks.messages
        self._control = control
        self._acks = acks
        self._sync_timeout = sync_timeout
        self._directory = directory

    @classmethod
    def start(
        cls,
        executable: str,
        scenario: Union[str, "os.PathLike[str]", Mapping[str, Any]],
        *,
        sync_timeout: Optional[float] = 10.0,
        request_timeout: Optional[float] = 10.0,
        restart: Union[bool, RestartPolicy] = False,
        close_timeout: Optional[float] = 5.0,
        env: Optional[Mapping[str, str]] = None,
    ) -> "Simulator":
        """Starts sidecar-sim on the scenario: a path, or the scenario itself
        (written to a temporary file that close() removes)."""
        path, directory = _scenario_path(scenario)
        control = _Control()
        acks = _Acknowledgements()
        try:
            client = SidecarClient(
                executable, args=[path], env=env, request_timeout=request_timeout, restart=restart,
                close_timeout=close_timeout, stderr="pipe", extras=control.extras)
            client.on("stderr", acks.line)
            client.on("exit", acks.ended)
            started = client._started()
        except BaseException:
            control.close()
            if directory:
                shutil.rmtree(directory, ignore_errors=True)
            raise
        return cls(started, control, acks, sync_timeout, directory)

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def command(self, command: SimCommand) -> None:
        """Writes one command line to the control channel (waiting while it
        is full). That the simulator has carried it out is what sync() tells."""
        self._control.write(_command_line(command))

    def sync(self) -> None:
        """Returns once every command written before has been carried out;
        raises SidecarTimeoutError after sync_timeout."""
        done = threading.Event()
        failure: List[BaseException] = []

        def finished(error: Optional[BaseException]) -> None:
            if error is not None:
                failure.append(error)
            done.set()

        token = self._acks.token(finished)
        limit = limit_of(self._sync_timeout)
        deadline = None if limit is None else time.monotonic() + limit
        # The limit covers the writing of the command too.
        if not self._control.write(_command_line({"op": "sync", "token": token}), deadline):
            self._acks.give_up(token)
            raise SidecarTimeoutError("sync", limit or 0.0)
        if not done.wait(None if deadline is None else max(0.0, deadline - time.monotonic())):
            self._acks.give_up(token)
            if not done.is_set():
                raise SidecarTimeoutError("sync", limit or 0.0)
        if failure:
            raise failure[0]

    def apply(self, command: SimCommand) -> None:
        """command(), then sync()."""
        self.command(command)
        self.sync()

    def close(self) -> ExitInfo:
        """Ends the simulator as the client's close() does and removes the
        scenario file it wrote."""
        try:
            return self.client.close()
        finally:
            self._control.close()
            if self._directory:
                shutil.rmtree(self._directory, ignore_errors=True)


class AsyncSimulator:
    """Simulator for asyncio: ``client`` is an AsyncSidecarClient."""

    def __init__(self, client: AsyncSidecarClient, control: _Control, acks: _Acknowledgements,
                 sync_timeout: Optional[float], directory: Optional[str]) -> None:
        self.client = client
        self.messages = acks.messages
        self._control = control
        self._acks = acks
        self._sync_timeout = sync_timeout
        self._directory = directory

    @classmethod
    async def start(
        cls,
        executable: str,
        scenario: Union[str, "os.PathLike[str]", Mapping[str, Any]],
        *,
        sync_timeout: Optional[float] = 10.0,
        request_timeout: Optional[float] = 10.0,
        restart: Union[bool, RestartPolicy] = False,
        close_timeout: Optional[float] = 5.0,
        env: Optional[Mapping[str, str]] = None,
    ) -> "AsyncSimulator":
        path, directory = _scenario_path(scenario)
        control = _Control()
        acks = _Acknowledgements()
        try:
            client = AsyncSidecarClient(
                executable, args=[path], env=env, request_timeout=request_timeout, restart=restart,
                close_timeout=close_timeout, stderr="pipe", extras=control.extras)
            client.on("stderr", acks.line)
            client.on("exit", acks.ended)
            started = await client._started()
        except BaseException:
            control.close()
            if directory:
                shutil.rmtree(directory, ignore_errors=True)
            raise
        return cls(started, control, acks, sync_timeout, directory)

    async def __aenter__(self) -> "AsyncSimulator":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def command(self, command: SimCommand) -> None:
        line = _command_line(command)
        await asyncio.get_running_loop().run_in_executor(None, self._control.write, line)

    async def sync(self) -> None:
        loop = asyncio.get_running_loop()
        future: "asyncio.Future[None]" = loop.create_future()

        def finished(error: Optional[BaseException]) -> None:
            def settle() -> None:
                if future.done():
                    return
                if error is None:
                    future.set_result(None)
                else:
                    future.set_exception(error)

            loop.call_soon_threadsafe(settle)

        token = self._acks.token(finished)
        limit = limit_of(self._sync_timeout)
        try:
            # The limit covers the writing of the command too.
            await asyncio.wait_for(self._command_then(future, {"op": "sync", "token": token}), limit)
        except asyncio.TimeoutError:
            self._acks.give_up(token)
            raise SidecarTimeoutError("sync", limit or 0.0) from None

    async def _command_then(self, future: "asyncio.Future[None]", command: SimCommand) -> None:
        await self.command(command)
        await future

    async def apply(self, command: SimCommand) -> None:
        await self.command(command)
        await self.sync()

    async def close(self) -> ExitInfo:
        try:
            return await self.client.close()
        finally:
            self._control.close()
            if self._directory:
                shutil.rmtree(self._directory, ignore_errors=True)


__all__ = ["AsyncSimulator", "SimCommand", "Simulator"]
