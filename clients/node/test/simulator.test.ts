// The harness for hosts' tests, and the client on the events it scripts:
// sidecar-sim as a real process, changed through its control channel, with
// sync() instead of pauses.

import assert from "node:assert/strict";
import { after, describe, it } from "node:test";

import type { MicActivity } from "../src/index.js";
import { Simulator } from "../src/testing.js";
import { SIDECAR_SIM, assertAllLinesConformed, checkAgainstSchema, nextEvent, stopProcess } from "./support.js";

const MACHINE = {
  devices: [{ id: 40, running: false }],
  processes: [
    { id: 100, pid: 7001, bundle_id: "com.example.call" },
    { id: 101, pid: 7002, bundle_id: null },
  ],
  names: { "7001": "Example Call", "7002": "helper" },
  windows: [
    { owner_pid: 7001, layer: 25, bounds: { x: 1290, y: 0, width: 150, height: 24 } },
    { owner_pid: 7001, bounds: { x: 120.5, y: -80, width: 1024, height: 700 } },
  ],
  responsible: { "7002": 7001 },
};
const START_CALL = [
  { op: "update_device", id: 40, running: true },
  { op: "update_process", id: 100, running_input: true },
];
const STOP_CALL = [
  { op: "update_device", id: 40, running: false },
  { op: "update_process", id: 100, running_input: false },
];
const IDLE: MicActivity = { active: false, apps: [] };
const IN_CALL: MicActivity = { active: true, apps: [{ appId: "com.example.call", name: "Example Call", pid: 7001 }] };

async function startSim(scenario: Record<string, unknown> = MACHINE): Promise<Simulator> {
  const sim = await Simulator.start({ executable: SIDECAR_SIM, scenario });
  checkAgainstSchema(sim.client);
  return sim;
}

after(assertAllLinesConformed);

describe("the simulator harness", () => {
  it("watch() resolves with the initial state, whether the event or the reply comes first", async () => {
    const inCall = {
      ...MACHINE,
      devices: [{ id: 40, running: true }],
      processes: [{ id: 100, pid: 7001, bundle_id: "com.example.call", running_input: true }],
    };
    for (let round = 0; round < 25; round++) {
      const sim = await startSim(inCall);
      assert.deepEqual(await sim.client.watch(), IN_CALL);
      assert.deepEqual(await sim.close(), { code: 0, signal: null, willRestart: false });
    }
  });

  it("reports the changes a test makes, to a listener added after watch()", async () => {
    const sim = await startSim();
    assert.deepEqual(await sim.client.watch(), IDLE);
    const events: MicActivity[] = [];
    sim.client.on("micActivity", (activity) => events.push(activity));
    let next = nextEvent<MicActivity>(sim.client, "micActivity");
    await sim.command(START_CALL);
    assert.deepEqual(await next, IN_CALL);
    assert.deepEqual(sim.client.activity, IN_CALL);
    next = nextEvent<MicActivity>(sim.client, "micActivity");
    await sim.command(STOP_CALL);
    assert.deepEqual(await next, IDLE);
    await sim.client.unwatch();
    assert.deepEqual(events, [IN_CALL, IDLE]);
    await sim.close();
  });

  it("after sync() a request sees every change made before it", async () => {
    const sim = await startSim();
    for (let x = 1; x <= 15; x++) {
      await sim.apply({ op: "update_window", index: 1, bounds: { x, y: 40, width: 800, height: 600 } });
      // The helper (7002) finds the window of its application.
      assert.deepEqual(await sim.client.appWindow(7002), { height: 600, width: 800, x, y: 40 });
    }
    await sim.apply({ op: "set_mode", mode: "device_only" });
    assert.equal((await sim.client.hello()).capabilities.micActivity, "device_only");
    await sim.apply({ op: "fail", call: "window_list" });
    assert.equal(await sim.client.appWindow(7001), null);
    await sim.close();
  });

  it("a change that causes no event is seen to cause none, without a pause", async () => {
    const sim = await startSim();
    await sim.client.watch();
    const events: MicActivity[] = [];
    sim.client.on("micActivity", (activity) => events.push(activity));
    // Speakers join: the watcher looks, and sees nothing new.
    await sim.apply({ op: "add_device", id: 41, input_streams: 0, output_streams: 2, running: true });
    // Then a change whose event is known: it must be the next and only one.
    const next = nextEvent<MicActivity>(sim.client, "micActivity");
    await sim.command(START_CALL);
    assert.deepEqual(await next, IN_CALL);
    assert.deepEqual(events, [IN_CALL]);
    await sim.close();
  });

  it("the simulator's messages about earlier commands are there after sync()", async () => {
    const sim = await startSim();
    await sim.command({ op: "update_process", id: 999, running_input: true });
    await sim.command("not json");
    await sim.sync();
    assert.deepEqual(sim.messages, [
      "sidecar-sim: control fd 3:1:29: there is no process object with the id 999 (command skipped)",
      "sidecar-sim: control fd 3:2:2: expected ident (command skipped)",
    ]);
    await sim.close();
  });

  it("watch() rejects when reporting cannot start, and watching stays off", async () => {
    const sim = await startSim({ ...MACHINE, failures: [{ call: "add_listener", object: 1, selector: "dev#" }] });
    await assert.rejects(sim.client.watch(), {
      name: "SidecarRequestError",
      code: "unsupported",
      message: "CoreAudio wouldn't report changes in microphone use",
    });
    assert.equal(sim.client.watching, false);
    await sim.apply({ op: "clear_failures" });
    assert.deepEqual(await sim.client.watch(), IDLE);
    await sim.close();
  });

  it("a restarted simulator takes commands on its new control channel", async () => {
    const sim = await Simulator.start({ executable: SIDECAR_SIM, scenario: MACHINE, restart: { initialDelayMs: 10 } });
    checkAgainstSchema(sim.client);
    assert.deepEqual(await sim.client.watch(), IDLE);
    const rewatched = nextEvent<MicActivity>(sim.client, "micActivity");
    sim.client.child?.kill("SIGKILL");
    assert.deepEqual(await rewatched, IDLE);
    const next = nextEvent<MicActivity>(sim.client, "micActivity");
    await sim.command(START_CALL);
    assert.deepEqual(await next, IN_CALL);
    await sim.apply({ op: "update_window", index: 1, bounds: { x: 5, y: 6, width: 300, height: 200 } });
    assert.deepEqual(await sim.client.appWindow(7001), { height: 200, width: 300, x: 5, y: 6 });
    await sim.close();
  });

  it("sync() with a time limit past what a timer holds, or Infinity, waits for its acknowledgement", async () => {
    for (const syncTimeoutMs of [2 ** 32, Infinity]) {
      const sim = await Simulator.start({ executable: SIDECAR_SIM, scenario: MACHINE, syncTimeoutMs });
      checkAgainstSchema(sim.client);
      try {
        for (let round = 0; round < 5; round++) {
          await sim.apply({ op: "update_window", index: 1, bounds: { x: round, y: 40, width: 800, height: 600 } });
        }
        assert.deepEqual(await sim.client.appWindow(7001), { height: 600, width: 800, x: 4, y: 40 });
      } finally {
        await sim.close();
      }
    }
  });

  it("sync()'s time limit covers a command line the control channel cannot take yet", async () => {
    const unhandled: unknown[] = [];
    const onUnhandled = (reason: unknown) => unhandled.push(reason);
    process.prependListener("unhandledRejection", onUnhandled);
    const sim = await Simulator.start({ executable: SIDECAR_SIM, scenario: MACHINE, syncTimeoutMs: 200 });
    checkAgainstSchema(sim.client);
    const pid = sim.client.child?.pid as number;
    try {
      // A simulator that does not read its control channel, full already.
      await stopProcess(pid);
      const big = sim.command({ op: "sync", token: "x".repeat(1 << 20) });
      const synced = sim.sync();
      const outcome = await Promise.race([
        synced.then(() => "resolved", (error: Error) => error.name),
        new Promise((resolve) => setTimeout(() => resolve("pending"), 5000)),
      ]);
      assert.equal(outcome, "SidecarTimeoutError");
      process.kill(pid, "SIGCONT");
      await big;
      // The acknowledgement of the sync given up is no message, and the next sync is answered.
      await sim.sync();
      await new Promise((resolve) => setImmediate(resolve));
      assert.deepEqual(unhandled, []);
      assert.deepEqual(sim.messages.filter((line) => line.includes("sync-")), []);
    } finally {
      process.off("unhandledRejection", onUnhandled);
      process.kill(pid, "SIGCONT");
      await sim.close();
    }
  });

  it("a sync that the simulator cannot answer any more rejects", async () => {
    const sim = await startSim();
    await stopProcess(sim.client.child?.pid as number);
    const synced = sim.sync();
    sim.client.child?.kill("SIGKILL");
    await assert.rejects(synced, { code: "exited" });
    await assert.rejects(sim.command({ op: "notify", object: 1, selector: "dev#" }));
    await sim.close();
  });
});
