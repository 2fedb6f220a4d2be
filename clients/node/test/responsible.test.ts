// watch({ responsible: true }): each capture names the process responsible
// for it. Played on sidecar-sim (the Mac's rules) and, where the Linux
// build and PipeWire are here, against the real sidecar in a private
// PipeWire session.

import assert from "node:assert/strict";
import { type ChildProcess, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, describe, it } from "node:test";

import { type MicActivity, SidecarClient } from "../src/index.js";
import { Simulator } from "../src/testing.js";
import {
  BUILD_DIR,
  REPOSITORY,
  SIDECAR_SIM,
  assertAllLinesConformed,
  checkAgainstSchema,
  nextEvent,
  stopProcess,
} from "./support.js";

const BROWSER = { appId: "com.example.browser", name: "Example Browser", pid: 7002 };
const HELPER = { appId: "com.example.browser.helper", name: "Example Browser Helper", pid: 7003 };
const MACHINE = {
  devices: [{ id: 40, running: true }],
  processes: [{ id: 100, pid: 7003, running_input: true, bundle_id: HELPER.appId }],
  names: { "7003": HELPER.name, "7002": BROWSER.name },
  responsible: { "7003": 7002 },
  executables: { "7002": "/Applications/Example Browser.app/Contents/MacOS/Example Browser" },
  bundles: { "/Applications/Example Browser.app": BROWSER.appId },
};
const PLAIN: MicActivity = { active: true, apps: [HELPER] };
const RESPONSIBLE: MicActivity = { active: true, apps: [{ ...HELPER, responsible: BROWSER }] };

async function startSim(): Promise<Simulator> {
  const sim = await Simulator.start({ executable: SIDECAR_SIM, scenario: MACHINE });
  checkAgainstSchema(sim.client);
  return sim;
}

after(assertAllLinesConformed);

describe("watch({ responsible: true })", () => {
  it("names a helper's application; the plain form stays as it was", async () => {
    const sim = await startSim();
    assert.deepEqual(await sim.client.watch({ responsible: true }), RESPONSIBLE);
    assert.deepEqual(sim.client.activity, RESPONSIBLE);
    await sim.close();

    const plain = await startSim();
    const first = await plain.client.watch();
    assert.deepEqual(first, PLAIN);
    assert.equal("responsible" in (first.apps[0] ?? {}), false);
    await plain.close();
  });

  it("switches the form of a running watch, resolving with the state in the new one", async () => {
    const sim = await startSim();
    const events: MicActivity[] = [];
    sim.client.on("micActivity", (activity) => events.push(activity));
    assert.deepEqual(await sim.client.watch(), PLAIN);
    assert.deepEqual(await sim.client.watch({ responsible: true }), RESPONSIBLE);
    assert.deepEqual(await sim.client.watch({ responsible: true }), RESPONSIBLE, "the same form: the last event");
    assert.deepEqual(await sim.client.watch(), PLAIN);
    // Several at once, each resolved with its own form.
    const [a, b, c] = await Promise.all([
      sim.client.watch({ responsible: true }),
      sim.client.watch(),
      sim.client.watch({ responsible: true }),
    ]);
    assert.deepEqual([a, b, c], [RESPONSIBLE, PLAIN, RESPONSIBLE]);
    assert.deepEqual(events, [PLAIN, RESPONSIBLE, PLAIN, RESPONSIBLE, PLAIN, RESPONSIBLE]);

    // Changes from then on come in the form asked for last.
    const changed = nextEvent<MicActivity>(sim.client, "micActivity");
    await sim.command({ op: "set_bundle", path: "/Applications/Example Browser.app", bundle_id: null });
    assert.deepEqual(await changed, {
      active: true,
      apps: [{ ...HELPER, responsible: { ...BROWSER, appId: BROWSER.name } }],
    });
    await sim.close();
  });

  it("is asked for again in its form when the sidecar restarts", async () => {
    const sim = await Simulator.start({ executable: SIDECAR_SIM, scenario: MACHINE, restart: { initialDelayMs: 10 } });
    checkAgainstSchema(sim.client);
    assert.deepEqual(await sim.client.watch({ responsible: true }), RESPONSIBLE);
    const again = nextEvent<MicActivity>(sim.client, "micActivity");
    sim.client.child?.kill("SIGKILL");
    assert.deepEqual(await again, RESPONSIBLE);
    await sim.close();
  });

  it("is asked for again in the form written last, after a watch its child died before reading", async () => {
    const sim = await Simulator.start({
      executable: SIDECAR_SIM,
      scenario: MACHINE,
      restart: { initialDelayMs: 10 },
      requestTimeoutMs: 0,
    });
    try {
      checkAgainstSchema(sim.client);
      await stopProcess(sim.client.child?.pid as number);
      const big = "x".repeat(1 << 20);
      for (let i = 0; i < 4; i++) sim.client.request("hello", { big }).catch(() => {});
      // Behind the lines that fill the pipe: never written.
      sim.client.watch({ responsible: true }).catch(() => {});
      const first = nextEvent<MicActivity>(sim.client, "micActivity");
      sim.client.child?.kill("SIGKILL");
      assert.deepEqual(await first, RESPONSIBLE);
      assert.deepEqual(await sim.client.watch(), PLAIN);
      const again = nextEvent<MicActivity>(sim.client, "micActivity");
      sim.client.child?.kill("SIGKILL");
      assert.deepEqual(await again, PLAIN);
    } finally {
      await sim.close();
    }
  });

});

// The Linux build, a private PipeWire and a recorder that forks first.
const LINUX_SIDECAR = join(BUILD_DIR, "sidecar");
const CAPTURE_HELPER = join(BUILD_DIR, "tests", "capture-helper");
const PIPEWIRE_SESSION = join(REPOSITORY, "tests", "linux", "pipewire-session");
const onLinux = process.platform === "linux" && existsSync(CAPTURE_HELPER) && existsSync(LINUX_SIDECAR);

async function startSession(directory: string): Promise<{ session: ChildProcess; env: NodeJS.ProcessEnv }> {
  const session = spawn(PIPEWIRE_SESSION, ["serve", directory], { stdio: ["pipe", "pipe", "ignore"] });
  const lines = createInterface({ input: session.stdout! });
  const first = await new Promise<string>((resolve) => {
    lines.once("line", resolve);
    lines.once("close", () => resolve(""));
  });
  assert.equal(first, "ready", "the private PipeWire session did not start");
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    XDG_RUNTIME_DIR: join(directory, "run"),
    XDG_CONFIG_HOME: join(directory, "config"),
    XDG_STATE_HOME: join(directory, "state"),
    HOME: join(directory, "home"),
  };
  for (const name of ["PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"]) delete env[name];
  return { session, env };
}

describe("watch({ responsible: true }) on Linux", { skip: !onLinux && "no Linux build with PipeWire here" }, () => {
  it("names the parent that runs the same executable as a child that captures", async () => {
    const directory = mkdtempSync(join(tmpdir(), "sidecar-node-pw-"));
    const { session, env } = await startSession(directory);
    const client = checkAgainstSchema(await SidecarClient.start({ executable: LINUX_SIDECAR, env }));
    try {
      assert.deepEqual(await client.watch({ responsible: true }), { active: false, apps: [] });
      const captured = new Promise<MicActivity>((resolve) => {
        const listener = (activity: MicActivity) => {
          if (!activity.active) return;
          client.off("micActivity", listener);
          resolve(activity);
        };
        client.on("micActivity", listener);
      });
      const recorder = spawn(CAPTURE_HELPER, ["--fork", "sidecar-test-mic"], { env, stdio: "ignore" });
      const activity = await captured;
      assert.equal(activity.apps.length, 1);
      const [app] = activity.apps;
      assert.notEqual(app?.pid, recorder.pid, "the child captures, not the parent");
      assert.deepEqual(app?.responsible, { appId: "capture-helper", name: "capture-helper", pid: recorder.pid });
      recorder.kill("SIGTERM");
    } finally {
      await client.close();
      session.stdin?.end();
      await new Promise((resolve) => session.once("exit", resolve));
      rmSync(directory, { recursive: true, force: true });
    }
  });
});
