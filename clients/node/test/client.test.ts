// SidecarClient against the built sidecar, run as a real process: replies,
// errors, order, time limits, backpressure, the child's exit, restarts and
// close().

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { getEventListeners } from "node:events";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";

import {
  SidecarAbortError,
  SidecarClient,
  SidecarExitError,
  SidecarParamsError,
  SidecarRequestError,
  SidecarTimeoutError,
  type ExitInfo,
  type MicActivity,
  type RestartInfo,
} from "../src/index.js";
import {
  REPOSITORY,
  SIDECAR,
  SIDECAR_SIM,
  assertAllLinesConformed,
  checkAgainstSchema,
  nextEvent,
  stopProcess,
} from "./support.js";

const IDLE: MicActivity = { active: false, apps: [] };

// What the sidecars wrote on standard error: nothing, in normal operation
// (a sanitizer's report would show here).
const stderrLines: string[] = [];

async function startSidecar(options: Partial<Parameters<typeof SidecarClient.start>[0]> = {}, quiet = true) {
  const client = checkAgainstSchema(await SidecarClient.start({ executable: SIDECAR, ...options }));
  if (quiet) client.on("stderr", (line) => stderrLines.push(line));
  return client;
}

function stop(client: SidecarClient): Promise<void> {
  return stopProcess(client.child?.pid as number);
}

function resume(client: SidecarClient): void {
  process.kill(client.child?.pid as number, "SIGCONT");
}

after(assertAllLinesConformed);
after(() => assert.deepEqual(stderrLines, []));

describe("requests", () => {
  it("answers the four methods with typed results", async () => {
    const client = await startSidecar();
    assert.deepEqual(await client.hello(), {
      capabilities: { micActivity: "per_app" },
      platform: "macos",
      protocol: 1,
    });
    assert.deepEqual(await client.watch(), IDLE);
    assert.deepEqual(client.activity, IDLE);
    assert.equal(await client.appWindow(123), null);
    await client.unwatch();
    assert.equal(client.activity, undefined);
    assert.deepEqual(await client.close(), { code: 0, signal: null, willRestart: false });
  });

  it("rejects error replies with their code and message", async () => {
    const client = await startSidecar();
    const cases: Array<[Promise<unknown>, string, string]> = [
      [client.appWindow(-1), "bad_request", "app.window needs a pid"],
      [client.appWindow(4294967296), "bad_request", "app.window needs a pid"],
      [client.appWindow(1.5), "bad_request", "app.window needs a pid"],
      [client.request("nope"), "bad_request", "Unknown method nope"],
      [client.request("Hello", { x: 1 }), "bad_request", "Unknown method Hello"],
    ];
    for (const [promise, code, message] of cases) {
      await assert.rejects(promise, (error: unknown) => {
        assert.ok(error instanceof SidecarRequestError);
        assert.equal(error.code, code);
        assert.equal(error.message, message);
        return true;
      });
    }
    await client.close();
  });

  it("settles pipelined requests by their replies, in order", async () => {
    const client = await startSidecar();
    const requests: Array<Promise<unknown>> = [];
    for (let i = 0; i < 300; i++) {
      if (i % 3 === 0) requests.push(client.hello().then((result) => result.protocol));
      else if (i % 3 === 1) requests.push(client.appWindow(i));
      else requests.push(client.request("nope").catch((error: Error) => error.message));
    }
    const results = await Promise.all(requests);
    results.forEach((result, i) => assert.deepEqual(result, [1, null, "Unknown method nope"][i % 3]));
    await client.close();
  });

  it("gives up a request at its time limit, drops its late reply and goes on", async () => {
    const client = await startSidecar({ requestTimeoutMs: 0 });
    await stop(client);
    const late = assert.rejects(client.hello({ timeoutMs: 100 }), SidecarTimeoutError);
    const aborter = new AbortController();
    const aborted = assert.rejects(client.appWindow(1, { signal: aborter.signal }), SidecarAbortError);
    const waiting = client.request("nope");
    aborter.abort();
    await late;
    await aborted;
    resume(client);
    // The replies to the two given up come first and are dropped.
    await assert.rejects(waiting, { message: "Unknown method nope" });
    assert.deepEqual((await client.hello()).protocol, 1);
    await assert.rejects(client.hello({ signal: AbortSignal.abort() }), SidecarAbortError);
    await client.close();
  });

  it("takes a time limit past what a timer holds (2^31-1 ms), or Infinity, as no early one", async () => {
    const cases: Array<[number, number | undefined]> = [
      [30 * 24 * 3600 * 1000, undefined],
      [Infinity, undefined],
      [0, 2 ** 32],
      [0, Infinity],
    ];
    for (const [requestTimeoutMs, timeoutMs] of cases) {
      const client = await startSidecar({ requestTimeoutMs });
      try {
        await stop(client);
        const hello = client.hello(timeoutMs === undefined ? {} : { timeoutMs });
        const outcome = await Promise.race([
          hello.then(() => "answered", (error: Error) => error.name),
          new Promise((resolve) => setTimeout(() => resolve("waiting"), 200)),
        ]);
        assert.equal(outcome, "waiting", `requestTimeoutMs ${requestTimeoutMs}, timeoutMs ${timeoutMs}`);
        resume(client);
        assert.equal((await hello).protocol, 1);
      } finally {
        resume(client);
        await client.close();
      }
    }
  });

  it("a request whose params JSON cannot hold rejects at once and leaves no timer or listener behind", async () => {
    const timers = () => process.getActiveResourcesInfo().filter((name) => name === "Timeout").length;
    const client = await startSidecar();
    const before = timers();
    const cyclic: Record<string, unknown> = {};
    cyclic["self"] = cyclic;
    const aborter = new AbortController();
    try {
      for (const params of [{ pid: 1n }, cyclic]) {
        await assert.rejects(client.request("app.window", params, { signal: aborter.signal }), TypeError);
      }
      assert.equal(timers(), before, "a time limit still armed");
      assert.equal(getEventListeners(aborter.signal, "abort").length, 0);
      // Nothing of them reached the sidecar.
      assert.equal(await client.appWindow(1), null);
    } finally {
      await client.close();
    }
  });

  it("a request the sidecar drops for want of memory rejects, and the next ones are answered", {
    skip: process.platform !== "linux",
  }, async (t) => {
    // Too little address space for a line of 120 MB.
    const client = await startSidecar({
      executable: "/bin/sh",
      args: ["-c", 'ulimit -v 100000 && exec "$0"', SIDECAR],
      requestTimeoutMs: 20_000,
    }, false).catch(() => undefined);
    if (!client) {
      t.skip("this build of the sidecar cannot run in 100 MB of address space (a sanitizer build)");
      return;
    }
    const dropped = client.request("hello", { big: "x".repeat(120_000_000) });
    const next = client.hello();
    await assert.rejects(dropped, {
      name: "SidecarRequestError",
      code: "bad_request",
      message: "Request dropped: out of memory",
    });
    assert.equal((await next).protocol, 1);
    assert.equal(await client.appWindow(1), null);
    await client.close();
  });

  it("waits for the pipe to drain instead of writing on while the sidecar does not read", async () => {
    const client = await startSidecar({ requestTimeoutMs: 0 });
    const stdin = client.child?.stdin;
    assert.ok(stdin);
    let handed = 0;
    const write = stdin.write.bind(stdin) as (chunk: string) => boolean;
    (stdin as unknown as { write: (chunk: string) => boolean }).write = (chunk: string) => {
      handed += 1;
      return write(chunk);
    };
    await stop(client);
    const big = "x".repeat(256 * 1024);
    const replies = Array.from({ length: 64 }, (_, i) => client.request("hello", { i, big }));
    // The first lines fill the pipe; the rest wait in the client.
    await new Promise((resolve) => setImmediate(resolve));
    assert.ok(handed < 64, `${handed} lines handed to the pipe`);
    resume(client);
    const results = await Promise.all(replies);
    assert.equal(handed, 64);
    for (const result of results) assert.deepEqual(result, await client.hello());
    await client.close();
  });
});

describe("watching", () => {
  it("a watch() that never reached the sidecar leaves watching as it was", async () => {
    const cases: Array<[string, (client: SidecarClient) => Promise<unknown>, string]> = [
      ["an aborted signal", (client) => client.watch({ signal: AbortSignal.abort() }), "aborted"],
      ["a closed client", async (client) => {
        await client.close();
        return client.watch();
      }, "exited"],
      ["the time limit, while the pipe is full", async (client) => {
        await stop(client);
        const big = "x".repeat(1 << 20);
        for (let i = 0; i < 4; i++) client.request("hello", { big }).catch(() => {});
        return client.watch({ timeoutMs: 100 });
      }, "timeout"],
      ["two at their time limits, while the pipe is full", async (client) => {
        await stop(client);
        const big = "x".repeat(1 << 20);
        for (let i = 0; i < 4; i++) client.request("hello", { big }).catch(() => {});
        const first = client.watch({ timeoutMs: 100 });
        const second = client.watch({ timeoutMs: 100 });
        await assert.rejects(first, { code: "timeout" });
        return second;
      }, "timeout"],
    ];
    for (const [name, giveUp, code] of cases) {
      for (const watchingBefore of [false, true]) {
        const client = await startSidecar({ requestTimeoutMs: 0 });
        try {
          if (watchingBefore && name !== "a closed client") await client.watch();
          const before = client.watching;
          await assert.rejects(giveUp(client), { code }, name);
          assert.equal(client.watching, before, `${name}, watching before: ${before}`);
        } finally {
          if (client.child) resume(client);
          await client.close();
        }
      }
    }
  });

  it("a watch() given up before it was written is not made again after a restart", async () => {
    const client = await startSidecar({ restart: { initialDelayMs: 10 } });
    try {
      await assert.rejects(client.watch({ signal: AbortSignal.abort() }), { code: "aborted" });
      const lines: string[] = [];
      client.on("line", (line) => lines.push(line));
      const respawned = nextEvent(client, "spawn");
      client.child?.kill("SIGKILL");
      await respawned;
      // These go after any watch the client would make on its own: two
      // replies, no more, and no event.
      await client.hello();
      await client.appWindow(1);
      assert.deepEqual(lines.filter((line) => line.includes("mic.activity")), []);
      assert.equal(lines.filter((line) => line.includes('"ok":')).length, 2, lines.join("\n"));
      assert.equal(client.watching, false);
    } finally {
      await client.close();
    }
  });
});

describe("the child's end", () => {
  it("rejects what is pending when the child dies, and tells of it", async () => {
    const client = await startSidecar({ requestTimeoutMs: 0 });
    await stop(client);
    const pending = [client.hello(), client.watch(), client.appWindow(1)];
    const exited = nextEvent<ExitInfo>(client, "exit");
    client.child?.kill("SIGKILL");
    for (const request of pending) {
      await assert.rejects(request, (error: unknown) => {
        assert.ok(error instanceof SidecarExitError);
        assert.equal(error.signal, "SIGKILL");
        return true;
      });
    }
    assert.deepEqual(await exited, { code: null, signal: "SIGKILL", willRestart: false });
    await assert.rejects(client.hello(), SidecarExitError);
    assert.deepEqual(await client.close(), { code: null, signal: "SIGKILL", willRestart: false });
  });

  it("cannot start a missing executable", async () => {
    await assert.rejects(SidecarClient.start({ executable: "/nonexistent/sidecar" }), SidecarExitError);
  });

  it("start() rejects when the child exits before it answers hello", async () => {
    const cases: Array<[string, string[], number | null, string | null]> = [
      [SIDECAR_SIM, ["/nonexistent/scenario.json"], 2, null],
      ["/bin/sh", ["-c", "exit 3"], 3, null],
      ["/bin/sh", ["-c", "exit 0"], 0, null],
      ["/bin/sh", ["-c", "kill -9 $$"], null, "SIGKILL"],
    ];
    for (const [executable, args, exitCode, signal] of cases) {
      await assert.rejects(
        SidecarClient.start({ executable, args, restart: { initialDelayMs: 1 }, stderr: "ignore" }),
        (error: unknown) => {
          assert.ok(error instanceof SidecarExitError, String(error));
          assert.equal(error.code, "exited");
          assert.equal(error.exitCode, exitCode, `${executable} ${args.join(" ")}`);
          assert.equal(error.signal, signal);
          assert.match(error.message, /before it answered hello/);
          return true;
        },
      );
    }
  });

  it("start() gives up on a child that does not answer hello in time, and kills it", async () => {
    const directory = mkdtempSync(join(tmpdir(), "sidecar-client-"));
    try {
      const pidFile = join(directory, "pid");
      await assert.rejects(
        SidecarClient.start({
          executable: "/bin/sh",
          args: ["-c", 'echo $$ > "$0" && exec sleep 60', pidFile],
          requestTimeoutMs: 200,
        }),
        { name: "SidecarTimeoutError", code: "timeout" },
      );
      const pid = Number(readFileSync(pidFile, "utf8"));
      assert.throws(() => process.kill(pid, 0), { code: "ESRCH" });
    } finally {
      rmSync(directory, { recursive: true, force: true });
    }
  });

  it("start() with handshake: false resolves once the child runs", async () => {
    const client = await SidecarClient.start({ executable: "/bin/sh", args: ["-c", "exit 5"], handshake: false });
    const exited = nextEvent<ExitInfo>(client, "exit");
    assert.deepEqual(await exited, { code: 5, signal: null, willRestart: false });
  });

  it("restarts with backoff and switches watching back on", async () => {
    const client = await startSidecar({ restart: { initialDelayMs: 20, factor: 2, maxAttempts: 3, resetAfterMs: 600_000 } });
    assert.deepEqual(await client.watch(), IDLE);
    const restarts: RestartInfo[] = [];
    client.on("restart", (info) => restarts.push(info));
    for (const attempt of [1, 2]) {
      const exited = nextEvent<ExitInfo>(client, "exit");
      const event = nextEvent<MicActivity>(client, "micActivity");
      const first = client.child;
      first?.kill("SIGKILL");
      assert.equal((await exited).willRestart, true);
      // Asked while no child runs: answered by the next one.
      const answer = client.hello();
      assert.deepEqual(await event, IDLE, "the new child's first event");
      assert.equal((await answer).protocol, 1);
      assert.notEqual(client.child, first);
      assert.deepEqual(client.activity, IDLE);
      assert.deepEqual(restarts.at(-1), { attempt, delayMs: 20 * 2 ** (attempt - 1) });
    }
    await client.unwatch();
    assert.deepEqual(await client.close(), { code: 0, signal: null, willRestart: false });
  });

  it("gives up after the last attempt", async () => {
    const client = await startSidecar({ restart: { initialDelayMs: 1, maxAttempts: 1 } });
    const exits: ExitInfo[] = [];
    client.on("exit", (info) => exits.push(info));
    const respawned = nextEvent(client, "spawn");
    client.child?.kill("SIGKILL");
    await respawned;
    const last = nextEvent<ExitInfo>(client, "exit");
    client.child?.kill("SIGKILL");
    await last;
    assert.deepEqual(
      exits.map((info) => info.willRestart),
      [true, false],
    );
    await assert.rejects(client.hello(), SidecarExitError);
  });

  it("a pause longer than a timer holds is the longest a timer holds, not 1 ms", async () => {
    const client = await startSidecar({ restart: { initialDelayMs: 3e9, maxDelayMs: Infinity } });
    const restarts: unknown[] = [];
    client.on("restart", (info) => restarts.push(info));
    const exited = nextEvent<ExitInfo>(client, "exit");
    client.child?.kill("SIGKILL");
    assert.equal((await exited).willRestart, true);
    // A restart made at once would have come by now.
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(restarts, []);
    await client.close();
  });

  it("close() during the pause before a restart makes none", async () => {
    const client = await startSidecar({ restart: { initialDelayMs: 60_000 } });
    const exited = nextEvent<ExitInfo>(client, "exit");
    client.child?.kill("SIGKILL");
    assert.equal((await exited).willRestart, true);
    const waiting = client.hello();
    assert.deepEqual(await client.close(), { code: null, signal: "SIGKILL", willRestart: false });
    await assert.rejects(waiting, SidecarExitError);
    assert.equal(client.child, undefined);
  });

  it("close() lets the sidecar answer what was asked, then ends it with status 0", async () => {
    const client = await startSidecar({ restart: true });
    const replies = Array.from({ length: 50 }, () => client.hello());
    const watched = client.watch();
    const closed = client.close();
    assert.equal(client.close(), closed);
    await assert.rejects(client.hello(), SidecarExitError);
    assert.equal((await Promise.all(replies)).length, 50);
    assert.deepEqual(await watched, IDLE);
    assert.deepEqual(await closed, { code: 0, signal: null, willRestart: false });
  });

  it("close() with closeTimeoutMs past what a timer holds, or Infinity, waits for the child", async () => {
    for (const closeTimeoutMs of [2 ** 40, Infinity]) {
      const client = await SidecarClient.start({ executable: "/bin/sleep", args: ["0.5"], closeTimeoutMs, handshake: false });
      assert.deepEqual(await client.close(), { code: 0, signal: null, willRestart: false }, `${closeTimeoutMs}`);
    }
  });

  it("close() kills a child that does not end at the end of its input", async () => {
    const client = await SidecarClient.start({ executable: "/bin/sleep", args: ["60"], closeTimeoutMs: 100, handshake: false });
    const unanswered = client.hello({ timeoutMs: 0 });
    assert.deepEqual(await client.close(), { code: null, signal: "SIGKILL", willRestart: false });
    await assert.rejects(unanswered, SidecarExitError);
  });
});

// Runs a module in a node of its own whose descriptors are few (ulimit -n),
// so that spawn() runs out of them; resolves with its output and status.
function runWithFewDescriptors(source: string): Promise<{ output: string; code: number | null }> {
  const client = join(REPOSITORY, "clients/node/dist/index.js");
  const script = `const { SidecarClient } = await import(${JSON.stringify(client)});\n` +
    `const SIDECAR = ${JSON.stringify(SIDECAR)};\n` +
    `const { openSync, closeSync } = await import("node:fs");\n` +
    // Takes every free descriptor but a few, too few for the child's pipes.
    `const held = [];\n` +
    `const fill = () => { try { for (;;) held.push(openSync("/dev/null", "r")); } catch {} ` +
    `for (let i = 0; i < 3; i++) closeSync(held.pop()); };\n` +
    `const release = () => { while (held.length) closeSync(held.pop()); };\n` +
    source;
  return new Promise((resolve, reject) => {
    const child = spawn("bash", ["-c", 'ulimit -n 64 && exec "$0" --input-type=module -e "$1"', process.execPath, script], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stdout.on("data", (chunk: string) => (output += chunk));
    child.stderr.on("data", (chunk: string) => (output += chunk));
    child.on("error", reject);
    child.on("close", (code) => resolve({ output, code }));
  });
}

describe("a child that cannot be started", () => {
  it("start() rejects with a SidecarExitError when spawn() throws", async () => {
    const directory = mkdtempSync(join(tmpdir(), "sidecar-client-"));
    try {
      const file = join(directory, "file");
      writeFileSync(file, "");
      const cases: Array<[string, string[], string]> = [
        [join(file, "sidecar"), [], "ENOTDIR"],
        [SIDECAR, ["x".repeat(4 << 20)], "E2BIG"],
      ];
      for (const [executable, args, code] of cases) {
        await assert.rejects(SidecarClient.start({ executable, args }), (error: unknown) => {
          assert.ok(error instanceof SidecarExitError, String(error));
          assert.equal((error.cause as NodeJS.ErrnoException).code, code);
          return true;
        });
      }
    } finally {
      rmSync(directory, { recursive: true, force: true });
    }
  });

  it("a restart that spawn() refuses counts as a failed attempt", async () => {
    const directory = mkdtempSync(join(tmpdir(), "sidecar-client-"));
    try {
      mkdirSync(join(directory, "bin"));
      symlinkSync(SIDECAR, join(directory, "bin/sidecar"));
      const client = await startSidecar({
        executable: join(directory, "bin/sidecar"),
        restart: { initialDelayMs: 10, maxAttempts: 3 },
      });
      // The path now runs through a regular file: ENOTDIR.
      rmSync(join(directory, "bin"), { recursive: true });
      writeFileSync(join(directory, "bin"), "");
      const exits: ExitInfo[] = [];
      const lastExit = new Promise<void>((resolve) => {
        client.on("exit", (info) => {
          exits.push(info);
          if (!info.willRestart) resolve();
        });
      });
      client.child?.kill("SIGKILL");
      await lastExit;
      assert.deepEqual(
        exits.map((info) => [info.willRestart, (info.error as NodeJS.ErrnoException | undefined)?.code]),
        [[true, undefined], [true, "ENOTDIR"], [true, "ENOTDIR"], [false, "ENOTDIR"]],
      );
      await assert.rejects(client.hello(), SidecarExitError);
      await client.close();
    } finally {
      rmSync(directory, { recursive: true, force: true });
    }
  });

  it("start() rejects with a SidecarExitError when the host is out of descriptors, and the host lives on", async () => {
    const { output, code } = await runWithFewDescriptors(`
      fill();
      try {
        await SidecarClient.start({ executable: SIDECAR });
        console.log("started");
      } catch (error) {
        console.log("rejected", error.name, error.cause?.code);
      }
      release();
      await new Promise((resolve) => setTimeout(resolve, 100));
      const client = await SidecarClient.start({ executable: SIDECAR });
      console.log("then", (await client.hello()).protocol);
      await client.close();
    `);
    assert.equal(output, "rejected SidecarExitError EMFILE\nthen 1\n");
    assert.equal(code, 0);
  });

  it("a restart while the host is out of descriptors counts as a failed attempt, and the next one starts", async () => {
    const { output, code } = await runWithFewDescriptors(`
      const client = await SidecarClient.start({ executable: SIDECAR, restart: { initialDelayMs: 20, maxAttempts: 5 } });
      await client.watch();
      let failed = 0;
      const restarted = new Promise((resolve) => {
        client.on("exit", (info) => {
          if (info.error) console.log("exit", info.error.code, info.willRestart);
          if (info.error && ++failed === 2) release();
        });
        client.on("spawn", resolve);
      });
      const exited = new Promise((resolve) => client.once("exit", resolve));
      client.child.kill("SIGKILL");
      await exited;
      fill();
      await restarted;
      const activity = await new Promise((resolve) => client.once("micActivity", resolve));
      console.log("restarted", client.watching, activity.active);
      console.log((await client.hello()).protocol);
      await client.close();
    `);
    assert.equal(output, "exit EMFILE true\nexit EMFILE true\nrestarted true false\n1\n");
    assert.equal(code, 0);
  });
});

describe("errors", () => {
  it("every error the client raises has a code, and params JSON cannot hold are a SidecarParamsError", async () => {
    const client = await startSidecar({ requestTimeoutMs: 0 });
    const cyclic: Record<string, unknown> = {};
    cyclic["self"] = cyclic;
    const throwing = { toJSON: () => { throw new RangeError("no"); } };
    const failures: Array<[string, () => Promise<unknown>, string]> = [
      ["an error reply", () => client.request("nope"), "bad_request"],
      ["a BigInt", () => client.request("app.window", { pid: 1n }), "bad_params"],
      ["a BigInt pid", () => client.appWindow(1n as unknown as number), "bad_params"],
      ["a cycle", () => client.request("hello", cyclic), "bad_params"],
      ["a toJSON that throws", () => client.request("hello", throwing), "bad_params"],
      ["a time limit", async () => {
        await stop(client);
        return client.hello({ timeoutMs: 50 }).finally(() => resume(client));
      }, "timeout"],
      ["an abort", () => client.hello({ signal: AbortSignal.abort() }), "aborted"],
      ["a missing executable", () => SidecarClient.start({ executable: "/nonexistent/sidecar" }), "exited"],
      ["a closed client", async () => {
        await client.close();
        return client.hello();
      }, "exited"],
    ];
    try {
      for (const [name, fail, code] of failures) {
        await assert.rejects(fail(), (error: unknown) => {
          assert.ok(error instanceof Error, name);
          assert.equal((error as Error & { code?: unknown }).code, code, `${name}: ${String(error)}`);
          if (code === "bad_params") {
            assert.ok(error instanceof SidecarParamsError, name);
            assert.ok(error instanceof TypeError, name);
            assert.ok(error.cause instanceof Error, name);
          }
          return true;
        });
      }
    } finally {
      if (client.child) resume(client);
      await client.close();
    }
  });
});

// Runs a module in a node of its own; resolves with its output and status.
function runModule(source: string): Promise<{ output: string; code: number | null }> {
  const client = join(REPOSITORY, "clients/node/dist/index.js");
  const script = `const { SidecarClient } = await import(${JSON.stringify(client)});\n` +
    `const SIDECAR = ${JSON.stringify(SIDECAR)};\n` + source;
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ["--input-type=module", "-e", script], { stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.setEncoding("utf8");
    child.stderr.setEncoding("utf8");
    child.stdout.on("data", (chunk: string) => (output += chunk));
    child.stderr.on("data", (chunk: string) => (output += chunk));
    child.on("error", reject);
    child.on("close", (code) => resolve({ output, code }));
  });
}

describe("unref()", () => {
  it("lets Node exit with the client open, once nothing waits for the sidecar", async () => {
    const { output, code } = await runModule(`
      const client = await SidecarClient.start({ executable: SIDECAR, requestTimeoutMs: 0 });
      client.unref();
      // No time limit: only the pending request keeps Node alive for its reply.
      console.log("hello", (await client.hello()).protocol);
      console.log("watch", (await client.watch()).active);
      process.on("exit", () => console.log("exit, child running:", client.child !== undefined));
    `);
    assert.equal(output, "hello 1\nwatch false\nexit, child running: true\n");
    assert.equal(code, 0);
  });

  it("ref() makes the open client keep Node alive again, until close()", async () => {
    const { output, code } = await runModule(`
      const client = await SidecarClient.start({ executable: SIDECAR });
      client.unref().ref();
      setTimeout(async () => console.log("closed", (await client.close()).code), 100).unref();
    `);
    assert.equal(output, "closed 0\n");
    assert.equal(code, 0);
  });
});
