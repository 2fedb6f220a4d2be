"""The harness for hosts' tests, synchronous and asyncio: sidecar-sim as a
real process, changed through its control channel, with sync() instead of
pauses."""

from __future__ import annotations

import asyncio
import os
import signal
import tempfile
import threading
import unittest
from unittest import mock
from typing import Any, Dict

from .support import SIDECAR_SIM, LineCheck, stop
from .test_client import Waiter, wait_for

from sidecar_client import MicActivity, MicActivityApp, ProcessIdentity, RestartPolicy, SidecarExitError, SidecarParamsError, SidecarTimeoutError  # noqa: E402
from sidecar_client.testing import AsyncSimulator, Simulator  # noqa: E402

MACHINE: Dict[str, Any] = {
    "devices": [{"id": 40, "running": False}],
    "processes": [{"id": 100, "pid": 7001, "bundle_id": "com.example.call"}, {"id": 101, "pid": 7002, "bundle_id": None}],
    "names": {"7001": "Example Call", "7002": "helper"},
    "windows": [
        {"owner_pid": 7001, "layer": 25, "bounds": {"x": 1290, "y": 0, "width": 150, "height": 24}},
        {"owner_pid": 7001, "bounds": {"x": 120.5, "y": -80, "width": 1024, "height": 700}},
    ],
    "responsible": {"7002": 7001},
}
START_CALL = [{"op": "update_device", "id": 40, "running": True}, {"op": "update_process", "id": 100, "running_input": True}]
IDLE = MicActivity(active=False, apps=())
IN_CALL = MicActivity(active=True, apps=(MicActivityApp(pid=7001, app_id="com.example.call", name="Example Call"),))
CHECK = LineCheck()


def tearDownModule() -> None:
    assert CHECK.problems == [], CHECK.problems
    assert CHECK.lines > 0, "no line was checked"


class SimulatorTest(unittest.TestCase):
    def start(self, scenario: Dict[str, Any] = MACHINE) -> Simulator:
        sim = Simulator.start(SIDECAR_SIM, scenario)
        sim.client.on("line", CHECK)
        return sim

    def test_watch_returns_the_initial_state_whether_the_event_or_the_reply_comes_first(self) -> None:
        in_call = dict(MACHINE, devices=[{"id": 40, "running": True}],
                       processes=[{"id": 100, "pid": 7001, "bundle_id": "com.example.call", "running_input": True}])
        for _ in range(25):
            with self.start(in_call) as sim:
                self.assertEqual(sim.client.watch(), IN_CALL)

    def test_reports_the_changes_a_test_makes(self) -> None:
        with self.start() as sim:
            events = Waiter()
            sim.client.on("mic_activity", events)
            self.assertEqual(sim.client.watch(), IDLE)
            sim.command(START_CALL)
            self.assertEqual(events.wait(2), IN_CALL)
            self.assertEqual(sim.client.activity, IN_CALL)

    def test_watch_in_the_other_form_switches_it_and_returns_the_state_in_the_new_form(self) -> None:
        capturing = dict(MACHINE, devices=[{"id": 40, "running": True}],
                         processes=[{"id": 101, "pid": 7002, "bundle_id": None, "running_input": True}])
        with self.start(capturing) as sim:
            for responsible in (True, True, False, False, True):
                activity = sim.client.watch(responsible=responsible, timeout=5)
                self.assertEqual([(app.pid, app.app_id, app.name) for app in activity.apps], [(7002, "helper", "helper")])
                # Who is responsible is the platform's to say; the form is the client's.
                self.assertEqual([isinstance(app.responsible, ProcessIdentity) for app in activity.apps], [responsible])
                self.assertEqual(sim.client.activity, activity)

    def test_a_restart_watches_in_the_form_written_last_after_a_watch_that_died_unwritten(self) -> None:
        capturing = dict(MACHINE, devices=[{"id": 40, "running": True}],
                         processes=[{"id": 101, "pid": 7002, "bundle_id": None, "running_input": True}])

        def forms(activity: MicActivity) -> Any:
            return [isinstance(app.responsible, ProcessIdentity) for app in activity.apps]

        def ignore(call: Any) -> None:
            try:
                call()
            except Exception:  # noqa: BLE001
                pass

        with Simulator.start(SIDECAR_SIM, capturing, restart=RestartPolicy(initial_delay=0.01), request_timeout=None) as sim:
            client = sim.client
            client.on("line", CHECK)
            events, spawns = Waiter(), Waiter()
            client.on("mic_activity", events)
            client.on("spawn", spawns)
            stop(client.pid or 0)
            big = "x" * (1 << 20)
            for _ in range(4):
                threading.Thread(target=ignore, args=(lambda: client.request("hello", {"big": big}),), daemon=True).start()
            wait_for(lambda: client._next_id == 6)
            # Behind the lines that fill the pipe: never written.
            threading.Thread(target=ignore, args=(lambda: client.watch(responsible=True),), daemon=True).start()
            wait_for(lambda: client._next_id == 7)
            os.kill(client.pid or 0, signal.SIGKILL)
            spawns.wait(1)
            self.assertEqual(forms(events.wait(1)), [True])
            self.assertEqual(forms(client.watch()), [False])
            os.kill(client.pid or 0, signal.SIGKILL)
            spawns.wait(2)
            self.assertEqual(forms(events.wait(3)), [False])

    def test_apply_waits_until_a_change_is_made_and_messages_come_before_the_sync_after_them(self) -> None:
        with self.start() as sim:
            self.assertEqual(sim.client.app_window(7002).width, 1024.0)  # type: ignore[union-attr]
            sim.apply({"op": "update_window", "index": 1, "bounds": {"x": 300, "y": 140, "width": 800, "height": 600}})
            self.assertEqual(sim.client.app_window(7002).width, 800.0)  # type: ignore[union-attr]
            sim.command("not a command")
            sim.sync()
            self.assertEqual(len(sim.messages), 1)
            self.assertIn("command skipped", sim.messages[0])
            with self.assertRaises(SidecarParamsError):
                sim.command({"op": {1}})

    def test_sync_raises_after_its_time_limit_and_when_the_simulator_is_gone(self) -> None:
        sim = Simulator.start(SIDECAR_SIM, MACHINE, sync_timeout=0.2)
        stop(sim.client.pid or 0)
        try:
            with self.assertRaises(SidecarTimeoutError):
                sim.sync()
        finally:
            os.kill(sim.client.pid or 0, signal.SIGCONT)
        sim.sync()  # the late acknowledgement of the first is no message
        self.assertEqual(sim.messages, [])
        os.kill(sim.client.pid or 0, signal.SIGKILL)
        sim.close()
        with self.assertRaises(SidecarExitError):
            sim.sync()

    def test_the_time_limit_of_sync_covers_a_control_channel_that_cannot_take_the_command_yet(self) -> None:
        sim = Simulator.start(SIDECAR_SIM, MACHINE, sync_timeout=0.3)
        stop(sim.client.pid or 0)
        filler = threading.Thread(target=lambda: sim.command({"op": "notify", "pad": "x" * 200_000}), daemon=True)
        try:
            # A line longer than the pipe holds, none of it read while stopped.
            filler.start()
            filler.join(0.3)
            with self.assertRaises(SidecarTimeoutError):
                sim.sync()
        finally:
            os.kill(sim.client.pid or 0, signal.SIGCONT)
        filler.join()
        # The channel goes on: nothing of the sync given up was left in it,
        # the padded line (its line 1) is the one complaint.
        sim.sync()
        self.assertEqual(len(sim.messages), 1, sim.messages)
        self.assertRegex(sim.messages[0], r"^sidecar-sim: control fd \d+:1:")
        sim.close()

    def test_a_bad_scenario_fails_start_with_status_2_and_leaves_no_file(self) -> None:
        # A temporary directory of the test's own: the machine's is shared
        # with other programs, which make and remove files of their own there.
        with tempfile.TemporaryDirectory() as private:
            with mock.patch.object(tempfile, "tempdir", private):
                with self.assertRaises(SidecarExitError) as raised:
                    Simulator.start(SIDECAR_SIM, {"no such key": 1})
            self.assertEqual(raised.exception.exit_code, 2)
            self.assertEqual(os.listdir(private), [])


class AsyncSimulatorTest(unittest.IsolatedAsyncioTestCase):
    async def test_reports_changes_and_apply_waits_for_them(self) -> None:
        async with await AsyncSimulator.start(SIDECAR_SIM, MACHINE) as sim:
            sim.client.on("line", CHECK)
            events: "asyncio.Queue[MicActivity]" = asyncio.Queue()
            sim.client.on("mic_activity", events.put_nowait)
            self.assertEqual(await sim.client.watch(), IDLE)
            self.assertEqual(await events.get(), IDLE)
            await sim.command(START_CALL)
            self.assertEqual(await asyncio.wait_for(events.get(), 10), IN_CALL)
            await sim.apply({"op": "add_window", "owner_pid": 7002, "bounds": {"x": 0, "y": 0, "width": 500, "height": 400}})
            window = await sim.client.app_window(7002)
            self.assertEqual((window.width, window.height), (500.0, 400.0))  # type: ignore[union-attr]


if __name__ == "__main__":
    unittest.main()
