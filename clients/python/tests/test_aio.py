"""AsyncSidecarClient against the built sidecar: the same protocol code as
the synchronous client, on an asyncio loop."""

from __future__ import annotations

import asyncio
import os
import signal
import unittest
from typing import Any, List

from .support import SIDECAR, SIDECAR_SIM, LineCheck, stop
from .test_client import GARBLED, GARBLED_PROBLEMS

from sidecar_client import (  # noqa: E402 - support puts the sources on the path
    ExitInfo,
    HelloResult,
    MicActivity,
    RestartPolicy,
    SidecarExitError,
    SidecarParamsError,
    SidecarProtocolError,
    SidecarRequestError,
    SidecarTimeoutError,
)
from sidecar_client.aio import AsyncSidecarClient  # noqa: E402

IDLE = MicActivity(active=False, apps=())
CHECK = LineCheck()


async def start(**options: Any) -> AsyncSidecarClient:
    client = await AsyncSidecarClient.start(options.pop("executable", SIDECAR), **options)
    client.on("line", CHECK)
    return client


def tearDownModule() -> None:
    assert CHECK.problems == [], CHECK.problems
    assert CHECK.lines > 0, "no line was checked"


class AsyncClientTest(unittest.IsolatedAsyncioTestCase):
    async def test_answers_the_four_methods_and_error_replies(self) -> None:
        client = await start()
        self.assertEqual(await client.hello(), HelloResult(protocol=1, platform="macos", mic_activity="per_app"))
        self.assertEqual(await client.watch(), IDLE)
        self.assertEqual(client.activity, IDLE)
        self.assertIsNone(await client.app_window(123))
        with self.assertRaises(SidecarRequestError) as raised:
            await client.app_window(-1)
        self.assertEqual((raised.exception.code, str(raised.exception)), ("bad_request", "app.window needs a pid"))
        with self.assertRaises(SidecarParamsError):
            await client.request("hello", {"x": {1}})
        await client.unwatch()
        self.assertIsNone(client.activity)
        self.assertEqual(await client.close(), ExitInfo(code=0, signal=None, will_restart=False))

    async def test_settles_pipelined_requests_by_their_replies_in_order(self) -> None:
        async with await start() as client:
            calls: List[Any] = []
            for i in range(300):
                if i % 3 == 0:
                    calls.append(client.hello())
                elif i % 3 == 1:
                    calls.append(client.app_window(i))
                else:
                    calls.append(client.request("nope"))
            results = await asyncio.gather(*calls, return_exceptions=True)
            self.assertEqual([r.protocol if isinstance(r, HelloResult) else str(r) if isinstance(r, Exception) else r
                              for r in results],
                             [[1, None, "Unknown method nope"][i % 3] for i in range(300)])

    async def test_a_time_limit_or_a_cancellation_gives_a_request_up_and_the_next_are_answered(self) -> None:
        async with await start(request_timeout=None) as client:
            stop(client.pid or 0)
            try:
                with self.assertRaises(SidecarTimeoutError):
                    await client.hello(timeout=0.1)
                task = asyncio.ensure_future(client.app_window(1))
                await asyncio.sleep(0.05)
                task.cancel()
                with self.assertRaises(asyncio.CancelledError):
                    await task
                waiting = asyncio.ensure_future(client.request("nope"))
            finally:
                os.kill(client.pid or 0, signal.SIGCONT)
            with self.assertRaises(SidecarRequestError):
                await waiting
            self.assertEqual((await client.hello()).protocol, 1)

    async def test_start_fails_when_the_child_exits_before_it_answers_hello(self) -> None:
        for executable, args, exit_code in ((SIDECAR_SIM, ["/nonexistent/scenario.json"], 2), ("/bin/sh", ["-c", "exit 3"], 3)):
            with self.assertRaises(SidecarExitError) as raised:
                await AsyncSidecarClient.start(executable, args=args, stderr="ignore")
            self.assertEqual(raised.exception.exit_code, exit_code)
        with self.assertRaises(SidecarExitError):
            await AsyncSidecarClient.start("/nonexistent/sidecar")

    async def test_lines_it_cannot_read_are_told_and_dropped(self) -> None:
        async with await AsyncSidecarClient.start("/bin/sh", args=["-c", GARBLED]) as client:
            problems: List[SidecarProtocolError] = []
            client.on("protocol_error", problems.append)
            self.assertIsNone(await client.app_window(5))
            self.assertEqual([(str(p), p.line) for p in problems], GARBLED_PROBLEMS)

    async def test_restarts_and_switches_watching_back_on(self) -> None:
        client = await start(restart=RestartPolicy(initial_delay=0.02, max_attempts=3))
        self.assertEqual(await client.watch(), IDLE)
        exits: "asyncio.Queue[ExitInfo]" = asyncio.Queue()
        events: "asyncio.Queue[MicActivity]" = asyncio.Queue()
        client.on("exit", exits.put_nowait)
        client.on("mic_activity", events.put_nowait)
        first = client.pid
        os.kill(first or 0, signal.SIGKILL)
        self.assertTrue((await exits.get()).will_restart)
        self.assertEqual((await client.hello()).protocol, 1)
        self.assertEqual(await asyncio.wait_for(events.get(), 10), IDLE)
        self.assertNotEqual(client.pid, first)
        self.assertTrue(client.watching)
        self.assertEqual(await client.close(), ExitInfo(code=0, signal=None, will_restart=False))

    async def test_close_while_a_restart_starts_a_child_ends_that_child_too(self) -> None:
        client = await start(restart=RestartPolicy(initial_delay=0.001))
        spawns: "asyncio.Queue[int]" = asyncio.Queue()
        closing: "List[asyncio.Future[ExitInfo]]" = []
        client.on("spawn", spawns.put_nowait)
        # Closed while the restart's child is being started.
        client.on("restart", lambda attempt, delay: closing.append(asyncio.ensure_future(client.close())))
        os.kill(client.pid or 0, signal.SIGKILL)
        replacement = await asyncio.wait_for(spawns.get(), 10)
        self.assertEqual(await closing[0], ExitInfo(code=0, signal=None, will_restart=False))
        self.assertIsNone(client.pid)
        with self.assertRaises(ProcessLookupError):
            os.kill(replacement, 0)

    async def test_close_with_no_time_to_wait_kills_the_child_at_once(self) -> None:
        client = await AsyncSidecarClient.start("/bin/sleep", args=["60"], close_timeout=0, handshake=False)
        try:
            self.assertEqual(await asyncio.wait_for(client.close(), 10),
                             ExitInfo(code=None, signal=signal.SIGKILL, will_restart=False))
        finally:
            if client.pid is not None:
                os.kill(client.pid, signal.SIGKILL)

    async def test_fails_what_is_pending_when_the_child_dies(self) -> None:
        client = await start(request_timeout=None)
        stop(client.pid or 0)
        pending = [asyncio.ensure_future(c) for c in (client.hello(), client.watch(), client.app_window(1))]
        await asyncio.sleep(0.05)
        os.kill(client.pid or 0, signal.SIGKILL)
        for result in await asyncio.gather(*pending, return_exceptions=True):
            self.assertIsInstance(result, SidecarExitError)
            self.assertEqual(result.signal, signal.SIGKILL)
        self.assertEqual(await client.close(), ExitInfo(code=None, signal=signal.SIGKILL, will_restart=False))


if __name__ == "__main__":
    unittest.main()
