"""SidecarClient against the built sidecar, run as a real process: replies,
errors, order, time limits, the child's exit, restarts and close()."""

from __future__ import annotations

import array
import fcntl
import os
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest
from typing import Any, Callable, Dict, List, Tuple

from .support import PRODUCT, SIDECAR, SIDECAR_SIM, LineCheck, stop

from sidecar_client import (  # noqa: E402 - support puts the sources on the path
    ExitInfo,
    HelloResult,
    MicActivity,
    RestartPolicy,
    SidecarClient,
    SidecarError,
    SidecarExitError,
    SidecarParamsError,
    SidecarRequestError,
    SidecarTimeoutError,
)
from sidecar_client.client import ChildExtras  # noqa: E402
from sidecar_client.testing import Simulator  # noqa: E402

IDLE = MicActivity(active=False, apps=())
CHECK = LineCheck()


def start(**options: Any) -> SidecarClient:
    client = SidecarClient.start(options.pop("executable", SIDECAR), **options)
    client.on("line", CHECK)
    return client


class Waiter:
    """Collects what a listener gets; wait() returns the n-th item."""

    def __init__(self) -> None:
        self.items: List[Any] = []
        self._condition = threading.Condition()

    def __call__(self, *args: Any) -> None:
        with self._condition:
            self.items.append(args[0] if len(args) == 1 else args)
            self._condition.notify_all()

    def wait(self, count: int = 1, timeout: float = 10.0) -> Any:
        with self._condition:
            if not self._condition.wait_for(lambda: len(self.items) >= count, timeout):
                raise AssertionError(f"{len(self.items)} of {count} came: {self.items}")
            return self.items[count - 1]


def wait_for(condition: Callable[[], bool], timeout: float = 10.0) -> None:
    """Waits for a condition of the client's inner state that no event tells."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("the condition never held")
        time.sleep(0.001)


def tearDownModule() -> None:
    assert CHECK.problems == [], CHECK.problems
    assert CHECK.lines > 0, "no line was checked"


class RequestsTest(unittest.TestCase):
    def test_answers_the_four_methods_with_typed_results(self) -> None:
        client = start()
        self.assertEqual(client.hello(), HelloResult(protocol=1, platform="macos", mic_activity="per_app"))
        self.assertEqual(client.watch(), IDLE)
        self.assertEqual(client.activity, IDLE)
        self.assertTrue(client.watching)
        # Watching already: no first event comes, the last one holds.
        self.assertEqual(client.watch(timeout=2), IDLE)
        self.assertIsNone(client.app_window(123))
        client.unwatch()
        self.assertIsNone(client.activity)
        self.assertFalse(client.watching)
        self.assertEqual(client.close(), ExitInfo(code=0, signal=None, will_restart=False))

    def test_raises_error_replies_with_their_code_and_message(self) -> None:
        with start() as client:
            cases: List[Tuple[Callable[[], Any], str, str]] = [
                (lambda: client.app_window(-1), "bad_request", "app.window needs a pid"),
                (lambda: client.app_window(4294967296), "bad_request", "app.window needs a pid"),
                (lambda: client.app_window(1.5), "bad_request", "app.window needs a pid"),  # type: ignore[arg-type]
                (lambda: client.request("nope"), "bad_request", "Unknown method nope"),
                (lambda: client.request("Hello", {"x": 1}), "bad_request", "Unknown method Hello"),
            ]
            for call, code, message in cases:
                with self.assertRaises(SidecarRequestError) as raised:
                    call()
                self.assertEqual((raised.exception.code, str(raised.exception)), (code, message))

    def test_settles_requests_from_many_threads_by_their_replies(self) -> None:
        with start() as client:
            results: List[Any] = [None] * 300

            def ask(i: int) -> None:
                if i % 3 == 0:
                    results[i] = client.hello().protocol
                elif i % 3 == 1:
                    results[i] = client.app_window(i)
                else:
                    try:
                        client.request("nope")
                    except SidecarRequestError as error:
                        results[i] = str(error)

            threads = [threading.Thread(target=ask, args=(i,)) for i in range(300)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual(results, [[1, None, "Unknown method nope"][i % 3] for i in range(300)])

    def test_gives_up_a_request_at_its_time_limit_drops_its_late_reply_and_goes_on(self) -> None:
        with start(request_timeout=None) as client:
            stop(client.pid or 0)
            try:
                with self.assertRaises(SidecarTimeoutError) as raised:
                    client.hello(timeout=0.1)
                self.assertEqual(raised.exception.code, "timeout")
                self.assertIsInstance(raised.exception, TimeoutError)
                answers: List[Any] = []
                later = threading.Thread(target=lambda: answers.append(client.app_window(1)))
                later.start()
            finally:
                os.kill(client.pid or 0, signal.SIGCONT)
            later.join()
            # The reply to the one given up came first and was dropped.
            self.assertEqual(answers, [None])
            self.assertEqual(client.hello().protocol, 1)

    def test_a_signal_that_cuts_a_long_write_short_loses_no_byte_of_the_line(self) -> None:
        previous = signal.signal(signal.SIGUSR1, lambda *args: None)
        try:
            with start() as client:
                stop(client.pid or 0)
                answers: List[Any] = []

                def ask() -> None:
                    try:
                        answers.append(client.request("hello", {"pad": "x" * 2**20}))
                    except SidecarError as error:
                        answers.append(error)

                try:
                    # Longer than the pipe holds: the writer blocks in the middle.
                    asking = threading.Thread(target=ask)
                    asking.start()
                    writer = next(thread for thread in threading.enumerate() if thread.name == "sidecar-writer")
                    stdin = client.process.stdin if client.process is not None else None
                    assert stdin is not None
                    pipe = stdin.fileno()

                    def writing() -> bool:
                        # Bytes in the pipe: its one write has begun and waits for room.
                        held = array.array("i", [0])
                        fcntl.ioctl(pipe, termios.FIONREAD, held)
                        return held[0] > 0

                    wait_for(writing)
                    # The write returns with what it wrote so far.
                    signal.pthread_kill(writer.ident or 0, signal.SIGUSR1)
                finally:
                    os.kill(client.pid or 0, signal.SIGCONT)
                asking.join()
                self.assertNotIsInstance(answers[0], SidecarError)
                self.assertEqual(answers[0]["protocol"], 1)
                self.assertIsNone(client.app_window(1))
        finally:
            signal.signal(signal.SIGUSR1, previous)

    def test_time_limits_longer_than_a_thread_can_wait_are_cut_to_the_longest_wait(self) -> None:
        # 1e10 s (317 years) and more are beyond what a lock's wait takes.
        for limit in (1e10, float(sys.maxsize)):
            with self.subTest(limit=limit):
                client = start(request_timeout=limit, close_timeout=limit)
                self.assertEqual(client.hello().protocol, 1)
                self.assertIsNone(client.app_window(1, timeout=limit))
                self.assertEqual(client.close(), ExitInfo(code=0, signal=None, will_restart=False))
                with Simulator.start(SIDECAR_SIM, {}, sync_timeout=limit) as sim:
                    sim.sync()

    def test_params_json_cannot_hold_raise_at_once_and_nothing_is_sent(self) -> None:
        cyclic: Dict[str, Any] = {}
        cyclic["self"] = cyclic
        with start() as client:
            lines = Waiter()
            client.on("line", lines)
            for params in ({"pid": {1, 2}}, cyclic, {"x": float("nan")}, {"x": b"bytes"}, {"x": "\ud800"}):
                with self.assertRaises(SidecarParamsError) as raised:
                    client.request("app.window", params)
                self.assertEqual(raised.exception.code, "bad_params")
                self.assertIsInstance(raised.exception, TypeError)
                self.assertIsNotNone(raised.exception.__cause__)
            self.assertIsNone(client.app_window(1))
            self.assertEqual(lines.wait(1), '{"id":2,"ok":true,"result":{"window":null}}')
            self.assertEqual(len(lines.items), 1)

    def test_every_error_has_a_code(self) -> None:
        client = start()
        client.close()
        failures: List[Tuple[Callable[[], Any], str]] = [
            (lambda: client.hello(), "exited"),
            (lambda: SidecarClient.start("/nonexistent/sidecar"), "exited"),
            (lambda: SidecarClient.start("/bin/sh", args=["-c", "exit 3"]), "exited"),
        ]
        for call, code in failures:
            with self.assertRaises(SidecarExitError) as raised:
                call()
            self.assertEqual(raised.exception.code, code)


# A stand-in that answers hello, then writes lines no client can read before
# the reply to the next request.
GARBLED = (
    'read line; echo \'{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},'
    '"platform":"linux","protocol":1}}\'; read line; printf \'not json\\n\\377\\376\\n[1]\\n'
    '{"id":99,"ok":true,"result":{}}\\n{"event":"mic.activity","active":"yes"}\\n'
    '{"id":2,"ok":true,"result":{"window":null}}\\n\'; exec cat >/dev/null'
)
GARBLED_PROBLEMS = [
    ("the sidecar wrote a line that is not JSON", "not json"),
    ("the sidecar wrote a line that is not UTF-8", "\ufffd\ufffd"),
    ("the sidecar wrote a line that is not a JSON object", "[1]"),
    ("the sidecar wrote a reply that answers no request in order", '{"id":99,"ok":true,"result":{}}'),
    ("the sidecar wrote a mic.activity event of another shape", '{"event":"mic.activity","active":"yes"}'),
]


class ProtocolErrorTest(unittest.TestCase):
    def test_lines_it_cannot_read_are_told_and_dropped_and_the_reply_after_them_is_taken(self) -> None:
        with SidecarClient.start("/bin/sh", args=["-c", GARBLED]) as client:
            problems = Waiter()
            client.on("protocol_error", problems)
            self.assertIsNone(client.app_window(5))
            problems.wait(len(GARBLED_PROBLEMS))
            self.assertEqual([(str(p), p.line) for p in problems.items], GARBLED_PROBLEMS)
            self.assertEqual({p.code for p in problems.items}, {"protocol"})


class WatchingTest(unittest.TestCase):
    def test_watch_answered_unsupported_leaves_watching_off(self) -> None:
        if not PRODUCT.endswith("sidecar") or PRODUCT == SIDECAR:
            self.skipTest("the product here is built on the in-memory stand-in")
        env = {k: v for k, v in os.environ.items() if not k.startswith("PIPEWIRE")}
        env["XDG_RUNTIME_DIR"] = "/nonexistent"
        with start(executable=PRODUCT, env=env) as client:
            with self.assertRaises(SidecarRequestError) as raised:
                client.watch()
            self.assertEqual(raised.exception.code, "unsupported")
            self.assertFalse(client.watching)
            client.unwatch()

    def test_a_watch_given_up_before_it_was_written_leaves_watching_as_it_was(self) -> None:
        for watching_before, watches in ((False, 1), (True, 1), (False, 2), (True, 2)):
            with start(request_timeout=None) as client:
                if watching_before:
                    client.watch()
                stop(client.pid or 0)
                try:
                    big = "x" * (1 << 20)
                    for _ in range(4):
                        threading.Thread(target=lambda: self._ignore(lambda: client.request("hello", {"big": big})),
                                         daemon=True).start()
                    # The first line the writer took fills the pipe; the
                    # watches wait behind the others.
                    wait_for(lambda: client._next_id == (7 if watching_before else 6))
                    others = [threading.Thread(target=lambda: self._ignore(lambda: client.watch(timeout=0.2)))
                              for _ in range(watches - 1)]
                    for other in others:
                        other.start()
                    wait_for(lambda: client._next_id == (7 if watching_before else 6) + len(others))
                    with self.assertRaises(SidecarTimeoutError):
                        client.watch(timeout=0.2)
                    for other in others:
                        other.join()
                    self.assertEqual(client.watching, watching_before, watches)
                finally:
                    os.kill(client.pid or 0, signal.SIGCONT)

    @staticmethod
    def _ignore(call: Callable[[], Any]) -> None:
        try:
            call()
        except Exception:  # noqa: BLE001
            pass


class ChildEndTest(unittest.TestCase):
    def test_fails_what_is_pending_when_the_child_dies_and_tells_of_it(self) -> None:
        client = start(request_timeout=None)
        exits = Waiter()
        client.on("exit", exits)
        stop(client.pid or 0)
        errors: List[BaseException] = []

        def ask(call: Callable[[], Any]) -> None:
            try:
                call()
            except BaseException as error:  # noqa: BLE001
                errors.append(error)

        threads = [threading.Thread(target=ask, args=(c,)) for c in (client.hello, client.watch, lambda: client.app_window(1))]
        for thread in threads:
            thread.start()
        time.sleep(0.1)
        os.kill(client.pid or 0, signal.SIGKILL)
        for thread in threads:
            thread.join()
        self.assertEqual(len(errors), 3)
        for error in errors:
            self.assertIsInstance(error, SidecarExitError)
            self.assertEqual(error.signal, signal.SIGKILL)  # type: ignore[attr-defined]
        self.assertEqual(exits.wait(), ExitInfo(code=None, signal=signal.SIGKILL, will_restart=False))
        with self.assertRaises(SidecarExitError):
            client.hello()
        self.assertEqual(client.close(), ExitInfo(code=None, signal=signal.SIGKILL, will_restart=False))

    def test_start_fails_when_the_child_exits_before_it_answers_hello(self) -> None:
        cases = [
            (SIDECAR_SIM, ["/nonexistent/scenario.json"], 2, None),
            ("/bin/sh", ["-c", "exit 3"], 3, None),
            ("/bin/sh", ["-c", "exit 0"], 0, None),
            ("/bin/sh", ["-c", "kill -9 $$"], None, signal.SIGKILL),
        ]
        for executable, args, exit_code, sig in cases:
            with self.assertRaises(SidecarExitError) as raised:
                SidecarClient.start(executable, args=args, restart=RestartPolicy(initial_delay=0.001), stderr="ignore")
            self.assertEqual((raised.exception.exit_code, raised.exception.signal), (exit_code, sig), args)
            self.assertIn("before it answered hello", str(raised.exception))

    def test_start_gives_up_on_a_child_that_does_not_answer_in_time_and_kills_it(self) -> None:
        with tempfile.TemporaryDirectory() as directory:
            pid_file = os.path.join(directory, "pid")
            with self.assertRaises(SidecarTimeoutError):
                SidecarClient.start("/bin/sh", args=["-c", 'echo $$ > "$0" && exec sleep 60', pid_file],
                                    request_timeout=0.2)
            with open(pid_file) as file:
                pid = int(file.read())
            with self.assertRaises(ProcessLookupError):
                os.kill(pid, 0)

    def test_restarts_with_backoff_and_switches_watching_back_on(self) -> None:
        client = start(restart=RestartPolicy(initial_delay=0.02, factor=2, max_attempts=3, reset_after=600))
        self.assertEqual(client.watch(), IDLE)
        restarts, exits, events = Waiter(), Waiter(), Waiter()
        client.on("restart", restarts)
        client.on("exit", exits)
        client.on("mic_activity", events)
        for attempt in (1, 2):
            first = client.pid
            os.kill(first or 0, signal.SIGKILL)
            self.assertTrue(exits.wait(attempt).will_restart)
            # Asked while no child runs: answered by the next one.
            self.assertEqual(client.hello().protocol, 1)
            self.assertEqual(events.wait(attempt), IDLE)
            self.assertNotEqual(client.pid, first)
            self.assertEqual(restarts.wait(attempt), (attempt, 0.02 * 2 ** (attempt - 1)))
        client.unwatch()
        self.assertEqual(client.close(), ExitInfo(code=0, signal=None, will_restart=False))

    def test_a_restart_that_cannot_start_counts_as_a_failed_attempt(self) -> None:
        with tempfile.TemporaryDirectory() as directory:
            os.mkdir(os.path.join(directory, "bin"))
            os.symlink(SIDECAR, os.path.join(directory, "bin", "sidecar"))
            client = start(executable=os.path.join(directory, "bin", "sidecar"),
                           restart=RestartPolicy(initial_delay=0.01, max_attempts=3))
            exits = Waiter()
            client.on("exit", exits)
            # The path now runs through a regular file: ENOTDIR.
            os.remove(os.path.join(directory, "bin", "sidecar"))
            os.rmdir(os.path.join(directory, "bin"))
            with open(os.path.join(directory, "bin"), "w"):
                pass
            os.kill(client.pid or 0, signal.SIGKILL)
            exits.wait(4)
            self.assertEqual([(info.will_restart, type(info.error).__name__) for info in exits.items],
                             [(True, "NoneType"), (True, "NotADirectoryError"), (True, "NotADirectoryError"),
                              (False, "NotADirectoryError")])
            with self.assertRaises(SidecarExitError):
                client.hello()
            client.close()

    def test_a_pause_past_the_largest_float_is_the_longest_pause(self) -> None:
        # The third pause would be 0.001 * 1e600.
        client = start(restart=RestartPolicy(initial_delay=0.001, factor=1e300, max_delay=0.01, max_attempts=3))
        restarts, spawns = Waiter(), Waiter()
        client.on("restart", restarts)
        client.on("spawn", spawns)
        for attempt in (1, 2, 3):
            os.kill(client.pid or 0, signal.SIGKILL)
            spawns.wait(attempt)
            wait_for(lambda: bool(client.pid == spawns.items[attempt - 1]))
        self.assertEqual(restarts.items, [(1, 0.001), (2, 0.01), (3, 0.01)])
        self.assertEqual(client.close(), ExitInfo(code=0, signal=None, will_restart=False))

    def test_a_policy_without_a_longest_pause_waits_as_long_as_a_timer_can(self) -> None:
        policy = RestartPolicy(initial_delay=float("inf"), max_delay=float("inf"))
        # A free lock is taken at once, where its time limit is one a thread can wait at all.
        self.assertTrue(threading.Lock().acquire(timeout=policy.delay(1)))
        failures: List[BaseException] = []
        previous_hook = threading.excepthook
        threading.excepthook = lambda args: failures.append(args.exc_value or Exception())
        try:
            client = start(restart=policy)
            client.hello()
            exits = Waiter()
            client.on("exit", exits)
            os.kill(client.pid or 0, signal.SIGKILL)
            exits.wait()
            self.assertTrue(exits.items[0].will_restart)
            self.assertEqual(client.close(), ExitInfo(code=None, signal=signal.SIGKILL, will_restart=False))
        finally:
            threading.excepthook = previous_hook
        self.assertEqual(failures, [])

    def test_gives_up_after_the_last_attempt(self) -> None:
        client = start(restart=RestartPolicy(initial_delay=0.001, max_attempts=1))
        exits, spawns = Waiter(), Waiter()
        client.on("exit", exits)
        client.on("spawn", spawns)
        os.kill(client.pid or 0, signal.SIGKILL)
        spawns.wait()
        os.kill(spawns.items[0], signal.SIGKILL)
        exits.wait(2)
        self.assertEqual([info.will_restart for info in exits.items], [True, False])
        with self.assertRaises(SidecarExitError):
            client.hello()

    def test_close_lets_the_sidecar_answer_what_was_asked_then_ends_it_with_status_0(self) -> None:
        client = start(restart=True)
        answers: List[Any] = []
        threads = [threading.Thread(target=lambda: answers.append(client.hello())) for _ in range(20)]
        for thread in threads:
            thread.start()
        # Every hello made (its id taken) before close(): start's was id 1.
        wait_for(lambda: client._next_id == 22)
        self.assertEqual(client.close(), ExitInfo(code=0, signal=None, will_restart=False))
        for thread in threads:
            thread.join()
        self.assertEqual(len(answers), 20)
        with self.assertRaises(SidecarExitError):
            client.hello()

    def test_close_while_a_restart_starts_a_child_ends_that_child_too(self) -> None:
        closer: List[threading.Thread] = []
        exits: List[ExitInfo] = []
        children: List[bool] = []

        def extras() -> ChildExtras:
            def started(spawned: bool) -> None:
                children.append(spawned)
                if children == [True, True]:
                    # The restart's child runs, the client does not hold it yet.
                    closer.append(threading.Thread(target=lambda: exits.append(client.close())))
                    closer[0].start()
                    closer[0].join(0.5)
            return ChildExtras(started=started)

        spawns = Waiter()
        client = start(restart=RestartPolicy(initial_delay=0.001), extras=extras)
        client.on("spawn", spawns)
        os.kill(client.pid or 0, signal.SIGKILL)
        replacement = spawns.wait()
        wait_for(lambda: len(closer) == 1)
        closer[0].join()
        self.assertEqual(exits, [ExitInfo(code=0, signal=None, will_restart=False)])
        self.assertIsNone(client.pid)
        with self.assertRaises(ProcessLookupError):
            os.kill(replacement, 0)

    def test_close_kills_a_child_that_does_not_end_at_the_end_of_its_input(self) -> None:
        client = SidecarClient.start("/bin/sleep", args=["60"], close_timeout=0.1, handshake=False)
        self.assertEqual(client.close(), ExitInfo(code=None, signal=signal.SIGKILL, will_restart=False))

    def test_close_with_no_time_to_wait_kills_the_child_at_once(self) -> None:
        for close_timeout in (0, -1):
            client = SidecarClient.start("/bin/sleep", args=["60"], close_timeout=close_timeout, handshake=False)
            exits: List[ExitInfo] = []
            closing = threading.Thread(target=lambda: exits.append(client.close()), daemon=True)
            closing.start()
            closing.join(10)
            if closing.is_alive():
                os.kill(client.pid or 0, signal.SIGKILL)
            self.assertEqual(exits, [ExitInfo(code=None, signal=signal.SIGKILL, will_restart=False)], close_timeout)

    def test_an_open_client_lets_the_host_exit_and_the_sidecar_ends_with_it(self) -> None:
        source = (
            "import sys\n"
            f"sys.path.insert(0, {os.path.join(os.path.dirname(os.path.dirname(__file__)), 'src')!r})\n"
            "from sidecar_client import SidecarClient\n"
            f"client = SidecarClient.start({SIDECAR!r})\n"
            "client.watch()\n"
            "print(client.pid, flush=True)\n"
        )
        done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        pid = int(done.stdout)

        def gone() -> bool:
            try:
                with open(f"/proc/{pid}/stat") as file:
                    return file.read().rsplit(")", 1)[1].split()[0] == "Z"
            except FileNotFoundError:
                return True

        # It saw the end of its input when the host's end of the pipe closed.
        wait_for(gone)

    def test_a_listener_may_wait_for_a_request(self) -> None:
        with start() as client:
            answers = Waiter()
            client.on("mic_activity", lambda activity: answers(client.hello().protocol))
            client.watch()
            self.assertEqual(answers.wait(), 1)


if __name__ == "__main__":
    unittest.main()
