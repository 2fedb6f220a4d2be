// A harness for hosts' own tests: sidecar-sim started on a scenario, with a
// SidecarClient on its protocol and its control channel on descriptor 3.
// command() changes the simulated machine; sync() resolves once every
// command before it has been carried out (its acknowledgement comes on the
// simulator's standard error), so a test never needs to sleep. See
// docs/simulator.md in the repository for scenarios and commands.

import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Writable } from "node:stream";

import { SidecarClient, type ExitInfo, type SidecarOptions } from "./client.js";
import { SidecarExitError, SidecarParamsError, SidecarTimeoutError } from "./errors.js";
import { timerDelay } from "./time_limit.js";

export interface SimulatorOptions
  extends Omit<SidecarOptions, "executable" | "args" | "stderr" | "extraPipes"> {
  /** Path of the sidecar-sim executable. */
  executable: string;
  /** A scenario: the path of a scenario file, or the scenario itself, written to a file of its own. */
  scenario: string | Record<string, unknown>;
  /** How long sync() waits for its acknowledgement. Default 10000 ms; Infinity for no limit (at most 2^31-1 ms otherwise). */
  syncTimeoutMs?: number;
}

/** A control command (an object with "op"), a list of changes, or a line as it is. */
export type SimCommand = Record<string, unknown> | Array<Record<string, unknown>> | string;

const CONTROL_FD = 3;
const ACK_PREFIX = "sidecar-sim: sync ";

interface SyncWaiter {
  resolve: () => void;
  reject: (error: Error) => void;
  timer: NodeJS.Timeout | undefined;
}

export class Simulator {
  /** The client on the simulator's protocol. */
  readonly client: SidecarClient;
  /** The simulator's messages (lines of standard error other than acknowledgements), in order. */
  readonly messages: string[] = [];
  readonly #syncTimeoutMs: number;
  readonly #directory: string | undefined;
  readonly #syncs = new Map<string, SyncWaiter>();
  // Tokens of syncs given up at their time limit.
  readonly #givenUp = new Set<string>();
  #control: Writable | undefined;
  #nextToken = 1;

  /** Starts sidecar-sim on the scenario with a control channel. */
  static async start(options: SimulatorOptions): Promise<Simulator> {
    const { scenario, syncTimeoutMs, ...clientOptions } = options;
    let directory: string | undefined;
    let path: string;
    if (typeof scenario === "string") {
      path = scenario;
    } else {
      let text: string;
      try {
        text = JSON.stringify(scenario);
      } catch (error) {
        throw new SidecarParamsError("scenario", error);
      }
      directory = mkdtempSync(join(tmpdir(), "sidecar-sim-"));
      path = join(directory, "scenario.json");
      writeFileSync(path, text);
    }
    let client: SidecarClient;
    try {
      client = await SidecarClient.start({
        ...clientOptions,
        args: [path, "--control-fd", String(CONTROL_FD)],
        stderr: "pipe",
        extraPipes: 1,
      });
    } catch (error) {
      if (directory) rmSync(directory, { recursive: true, force: true });
      throw error;
    }
    // Before the next turn of the event loop: no line of standard error
    // has been handled yet.
    return new Simulator(client, syncTimeoutMs ?? 10_000, directory);
  }

  private constructor(client: SidecarClient, syncTimeoutMs: number, directory: string | undefined) {
    this.client = client;
    this.#syncTimeoutMs = syncTimeoutMs;
    this.#directory = directory;
    this.#control = client.child?.stdio[CONTROL_FD] as Writable | undefined;
    this.#control?.on("error", () => {});
    // A restarted simulator has a control channel of its own.
    client.on("spawn", (child) => {
      this.#control = child.stdio[CONTROL_FD] as Writable | undefined;
      this.#control?.on("error", () => {});
    });
    client.on("stderr", (line) => this.#onStderr(line));
    client.on("exit", (info) => {
      const error = new SidecarExitError("sidecar-sim exited before the sync", info.code, info.signal);
      for (const waiter of this.#syncs.values()) {
        clearTimeout(waiter.timer);
        waiter.reject(error);
      }
      this.#syncs.clear();
      this.#givenUp.clear();
    });
  }

  /**
   * Writes one command line to the control channel; resolves once it is
   * written (waiting while the channel is full). That the simulator has
   * carried it out is what sync() tells.
   */
  async command(command: SimCommand): Promise<void> {
    const control = this.#control;
    if (!control || control.writableEnded || control.destroyed) {
      throw new SidecarExitError("sidecar-sim has no control channel open", null, null);
    }
    let line: string;
    try {
      line = (typeof command === "string" ? command : JSON.stringify(command)) + "\n";
    } catch (error) {
      throw new SidecarParamsError("command", error);
    }
    if (!control.write(line)) {
      await new Promise<void>((resolve, reject) => {
        const onDrain = () => {
          control.off("close", onClose);
          resolve();
        };
        const onClose = () => {
          control.off("drain", onDrain);
          reject(new SidecarExitError("the control channel closed", null, null));
        };
        control.once("drain", onDrain);
        control.once("close", onClose);
      });
    }
  }

  /**
   * Resolves once every command written before has been carried out. The
   * time limit covers the writing of its own command too.
   */
  async sync(): Promise<void> {
    const token = `sync-${this.#nextToken++}`;
    const acknowledged = new Promise<void>((resolve, reject) => {
      const delay = timerDelay(this.#syncTimeoutMs);
      const timer =
        delay === undefined
          ? undefined
          : setTimeout(() => {
              this.#syncs.delete(token);
              // Its acknowledgement may still come: it is no message.
              this.#givenUp.add(token);
              reject(new SidecarTimeoutError("sync", delay));
            }, delay);
      this.#syncs.set(token, { resolve, reject, timer });
    });
    const written = this.command({ op: "sync", token });
    // Each may settle while the other is awaited, or not at all.
    acknowledged.catch(() => {});
    written.catch(() => {});
    try {
      await Promise.race([written, acknowledged]);
    } catch (error) {
      const waiter = this.#syncs.get(token);
      if (waiter) clearTimeout(waiter.timer);
      this.#syncs.delete(token);
      throw error;
    }
    return acknowledged;
  }

  /** command(), then sync(). */
  async apply(command: SimCommand): Promise<void> {
    await this.command(command);
    await this.sync();
  }

  /** Ends the simulator as the client's close() does, and removes the scenario file it wrote. */
  async close(): Promise<ExitInfo> {
    try {
      return await this.client.close();
    } finally {
      this.#removeDirectory();
    }
  }

  #onStderr(line: string): void {
    if (line.startsWith(ACK_PREFIX)) {
      let token: unknown;
      try {
        token = JSON.parse(line.slice(ACK_PREFIX.length));
      } catch {
        token = undefined;
      }
      if (typeof token === "string" && this.#givenUp.delete(token)) return;
      const waiter = typeof token === "string" ? this.#syncs.get(token) : undefined;
      if (waiter && typeof token === "string") {
        clearTimeout(waiter.timer);
        this.#syncs.delete(token);
        waiter.resolve();
        return;
      }
    }
    this.messages.push(line);
  }

  #removeDirectory(): void {
    if (this.#directory) rmSync(this.#directory, { recursive: true, force: true });
  }
}
