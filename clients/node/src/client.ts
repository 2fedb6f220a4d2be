// SidecarClient: starts the sidecar as a child process and speaks its
// protocol over the child's standard input and output.
//
// Requests get integer ids from 1 up and are settled by their replies, which
// the sidecar writes in request order. Standard output is read from the
// moment the child starts, so no event is lost whatever the order of a reply
// and the events around it; after a line settles a promise, the next line
// waits for a turn of the event loop, so code that runs right after an
// `await` sees every later line. Writes wait for 'drain' when the pipe is
// full. One client owns one child at a time (a new one after a restart);
// everything runs on the Node event loop.

import { spawn, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";
import type { Readable, Writable } from "node:stream";

import {
  SidecarAbortError,
  SidecarExitError,
  SidecarParamsError,
  SidecarProtocolError,
  SidecarRequestError,
  SidecarTimeoutError,
} from "./errors.js";
import { Fifo } from "./fifo.js";
import { LineSplitter } from "./line_splitter.js";
import { LONGEST_TIMER_MS, timerDelay } from "./time_limit.js";
import { WatchWish } from "./watch_wish.js";
import type {
  HelloResult,
  MicActivity,
  MicActivityApp,
  ProcessIdentity,
  RequestId,
  WindowBounds,
} from "./protocol.js";

/** Options of one request. */
export interface RequestOptions {
  /** Overrides the client's requestTimeoutMs; 0 or Infinity for no limit (at most 2^31-1 ms otherwise). */
  timeoutMs?: number;
  /** Gives the request up: its promise rejects, and a late reply is dropped. */
  signal?: AbortSignal;
}

/** Options of watch(). */
export interface WatchOptions extends RequestOptions {
  /**
   * Each entry also names the process the system holds responsible for it
   * (MicActivityApp.responsible). Watching already in the other form
   * switches it: the promise resolves with the state in the new form.
   */
  responsible?: boolean;
}

/** Restarting the child after it ended without close(). */
export interface RestartOptions {
  /** How many restarts in a row, before giving up. Default 5. */
  maxAttempts?: number;
  /** The pause before the first restart. Default 100 ms. */
  initialDelayMs?: number;
  /** The longest pause. Default 5000 ms. */
  maxDelayMs?: number;
  /** Each pause is the one before times this. Default 2. */
  factor?: number;
  /** A child that ran this long counts as healthy: the attempts start over. Default 10000 ms. */
  resetAfterMs?: number;
}

export interface SidecarOptions {
  /** Path of the sidecar executable (or of sidecar-sim). */
  executable: string;
  /** Arguments; the sidecar takes none, sidecar-sim a scenario and options. */
  args?: readonly string[];
  cwd?: string;
  env?: NodeJS.ProcessEnv;
  /**
   * The time limit of every request, unless it gives its own. Default
   * 10000 ms; 0 or Infinity for none; a longer one than 2^31-1 ms (about
   * 24.8 days) is cut to that.
   */
  requestTimeoutMs?: number;
  /** Start the child again when it ends without close(); watching is switched back on. */
  restart?: boolean | RestartOptions;
  /**
   * How long close() waits for the child to exit before it kills it.
   * Default 5000 ms; Infinity never kills it; at most 2^31-1 ms otherwise.
   */
  closeTimeoutMs?: number;
  /**
   * The child's standard error: "pipe" (default) emits each line as a
   * 'stderr' event, "inherit" shares the host's, "ignore" drops it.
   */
  stderr?: "pipe" | "inherit" | "ignore";
  /** Further pipes for the child, on descriptors 3 and up (see 'spawn'). */
  extraPipes?: number;
  /**
   * Whether start() waits for the child's answer to hello (default true), so
   * that a child that exits at once, or does not answer, fails start();
   * false resolves as soon as the child runs.
   */
  handshake?: boolean;
}

/** How a child ended. */
export interface ExitInfo {
  /** The exit status, or null when it ended by a signal or never ran. */
  code: number | null;
  signal: NodeJS.Signals | null;
  /** Set when the child could not be started. */
  error?: Error;
  /** Whether the client is going to start a new child. */
  willRestart: boolean;
}

export interface RestartInfo {
  /** 1 for the first restart in a row. */
  attempt: number;
  delayMs: number;
}

/** The events of a SidecarClient and their listeners. */
export interface SidecarEvents {
  /** A mic.activity event: the whole current state. */
  micActivity: (activity: MicActivity) => void;
  /** Every event line, mic.activity included, with its name. */
  event: (name: string, message: Record<string, unknown>) => void;
  /** A child started: the first one, or one after a restart. */
  spawn: (child: ChildProcess) => void;
  /** A child ended; pending requests have been rejected. */
  exit: (info: ExitInfo) => void;
  /** A new child is being started after the pause. */
  restart: (info: RestartInfo) => void;
  /** Watching could not be switched back on after a restart. */
  watchError: (error: Error) => void;
  /** One line of the child's standard error (stderr: "pipe"). */
  stderr: (line: string) => void;
  /** Every line of the child's standard output, as read. */
  line: (line: string) => void;
  /** A line this client cannot read; it is dropped. */
  protocolError: (error: SidecarProtocolError) => void;
}

export interface SidecarClient {
  on<E extends keyof SidecarEvents>(event: E, listener: SidecarEvents[E]): this;
  once<E extends keyof SidecarEvents>(event: E, listener: SidecarEvents[E]): this;
  off<E extends keyof SidecarEvents>(event: E, listener: SidecarEvents[E]): this;
  addListener<E extends keyof SidecarEvents>(event: E, listener: SidecarEvents[E]): this;
  removeListener<E extends keyof SidecarEvents>(event: E, listener: SidecarEvents[E]): this;
  emit<E extends keyof SidecarEvents>(event: E, ...args: Parameters<SidecarEvents[E]>): boolean;
}

const DEFAULT_REQUEST_TIMEOUT_MS = 10_000;
const DEFAULT_CLOSE_TIMEOUT_MS = 5_000;

interface Pending {
  id: RequestId;
  method: string;
  line: string;
  written: boolean;
  // Set once the promise is settled (timeout, abort, exit) before the reply
  // came: the reply is still read, and dropped.
  abandoned: boolean;
  onReply: (message: ReplyMessage, running: Running) => void;
  fail: (error: Error) => void;
  // A watch(): the form it asks for.
  responsible?: boolean;
}

type ReplyMessage =
  | { ok: true; result: unknown; wasWatching: boolean; formSwitched: boolean }
  | { ok: false; error: { code: string; message: string } };

// A watch() that has its reply, or still waits for it, and waits for the
// first event of the new watcher.
interface WatchWaiter {
  replied: boolean;
  activity: MicActivity | undefined;
  resolve: (activity: MicActivity) => void;
  reject: (error: Error) => void;
}

interface Running {
  child: ChildProcess;
  stdin: Writable;
  startedAt: number;
  // Lines waiting for 'drain'; a request given up before it was written
  // is skipped there.
  queue: Fifo<Pending>;
  blocked: boolean;
  endRequested: boolean;
  // Replies and events read and not handled yet.
  inbox: Fifo<string>;
  pumping: boolean;
  ended: { code: number | null; signal: NodeJS.Signals | null; error?: Error } | undefined;
  finished: boolean;
  watching: boolean;
  // The form of the watcher's events, as the replies set it.
  responsible: boolean;
  last: MicActivity | undefined;
  // Whether the child and its pipes keep the event loop alive.
  referenced: boolean;
}

function resolveRestart(option: SidecarOptions["restart"]): Required<RestartOptions> | undefined {
  if (!option) return undefined;
  const given = option === true ? {} : option;
  return {
    maxAttempts: given.maxAttempts ?? 5,
    initialDelayMs: given.initialDelayMs ?? 100,
    maxDelayMs: given.maxDelayMs ?? 5_000,
    factor: given.factor ?? 2,
    resetAfterMs: given.resetAfterMs ?? 10_000,
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readIdentity(value: unknown): ProcessIdentity | undefined {
  if (!isObject(value)) return undefined;
  const { pid, appId, name } = value;
  if (typeof pid !== "number" || typeof appId !== "string" || typeof name !== "string") return undefined;
  return { pid, appId, name };
}

function readActivity(message: Record<string, unknown>): MicActivity | undefined {
  const { active, apps } = message;
  if (typeof active !== "boolean" || !Array.isArray(apps)) return undefined;
  const read: MicActivityApp[] = [];
  for (const app of apps) {
    const identity = readIdentity(app);
    if (!identity || !isObject(app)) return undefined;
    if (app["responsible"] === undefined) {
      read.push(identity);
      continue;
    }
    const responsible = readIdentity(app["responsible"]);
    if (!responsible) return undefined;
    read.push({ ...identity, responsible });
  }
  return { active, apps: read };
}

export class SidecarClient extends EventEmitter {
  readonly #options: SidecarOptions;
  readonly #restart: Required<RestartOptions> | undefined;
  #running: Running | undefined;
  #nextId: RequestId = 1;
  // Every request not settled yet and every abandoned one still owed a
  // reply, in the order they were made.
  readonly #pending = new Map<RequestId, Pending>();
  // Requests made while no child runs and one is about to be started.
  #waitingForChild: Pending[] = [];
  readonly #watchWaiters = new Set<WatchWaiter>();
  // Whether (and in which form) a restart switches watching back on.
  readonly #wish = new WatchWish<Pending>();
  #closing = false;
  #closed: Promise<ExitInfo> | undefined;
  #restartTimer: NodeJS.Timeout | undefined;
  // From a restart's spawn() until its child runs or has failed.
  #respawning = false;
  // Whether a child ever ran: a first start that fails is not tried again.
  #everStarted = false;
  #attempts = 0;
  #lastExit: ExitInfo | undefined;
  #exitWaiters: Array<(info: ExitInfo) => void> = [];
  // False after unref(): the client keeps Node alive only while a request
  // or a watch() waits.
  #referenced = true;

  /**
   * Starts the sidecar and resolves once it has answered hello (or, with
   * handshake: false, once the child runs). Rejects with a SidecarExitError
   * when it cannot be started or exits first, with the request's error when
   * hello fails or times out (the child is killed then); no restart is tried.
   */
  static async start(options: SidecarOptions): Promise<SidecarClient> {
    const client = new SidecarClient(options);
    await client.#spawn();
    if (options.handshake ?? true) {
      try {
        await client.hello();
      } catch (error) {
        await client.#discard();
        if (error instanceof SidecarExitError && !error.cause) {
          throw new SidecarExitError(
            `cannot start ${options.executable}: ${error.message.replace(/^the sidecar /, "it ")} before it answered hello`,
            error.exitCode,
            error.signal,
          );
        }
        throw error;
      }
    }
    client.#everStarted = true;
    return client;
  }

  private constructor(options: SidecarOptions) {
    super();
    this.#options = options;
    this.#restart = resolveRestart(options.restart);
  }

  /** The running child, if any. */
  get child(): ChildProcess | undefined {
    return this.#running?.child;
  }

  /** The last mic.activity of the running child while watching, if one came. */
  get activity(): MicActivity | undefined {
    return this.#running?.watching ? this.#running.last : undefined;
  }

  /** Whether the host has switched watching on (and not off again); a watch() given up before it was written changes nothing. */
  get watching(): boolean {
    return this.#wish.on;
  }

  /**
   * Lets Node exit while the client is open and no request or watch() waits
   * (an open client keeps it alive until close() otherwise). A restarted
   * child stays unreferenced too.
   */
  unref(): this {
    this.#referenced = false;
    this.#updateRef();
    return this;
  }

  /** Undoes unref(): the open client keeps Node alive again. */
  ref(): this {
    this.#referenced = true;
    this.#updateRef();
    return this;
  }

  /** The handshake: protocol number, platform and capabilities. */
  async hello(options?: RequestOptions): Promise<HelloResult> {
    return (await this.request("hello", undefined, options)) as HelloResult;
  }

  /**
   * Switches watching on and resolves with the current state: the first
   * event of the new watcher, whether it came before or after the reply,
   * or, when watching was on already, the last event; when it was on in the
   * other form, the event in the new form that follows the reply. Every
   * event is also emitted as 'micActivity'. The time limit covers the reply
   * and the first event. responsible: true asks for each entry's
   * responsible process (MicActivityApp.responsible).
   */
  watch(options?: WatchOptions): Promise<MicActivity> {
    const responsible = options?.responsible === true;
    return new Promise<MicActivity>((resolve, reject) => {
      const waiter: WatchWaiter = { replied: false, activity: undefined, resolve, reject };
      const settle = this.#settler<MicActivity>(
        "activity.watch",
        options,
        (activity) => {
          this.#watchWaiters.delete(waiter);
          this.#updateRef();
          resolve(activity);
        },
        (error) => {
          this.#watchWaiters.delete(waiter);
          this.#updateRef();
          reject(error);
        },
      );
      if (!settle) return;
      waiter.resolve = settle.resolve;
      waiter.reject = settle.reject;
      this.#watchWaiters.add(waiter);
      let sent: Pending | undefined;
      const queued = this.#send(
        "activity.watch",
        responsible ? { responsible: true } : undefined,
        (reply, running) => {
          if (!reply.ok) {
            if (!running.watching) this.#wish.off();
            waiter.reject(new SidecarRequestError("activity.watch", reply.error.code, reply.error.message));
            return;
          }
          waiter.replied = true;
          // A switch of form: the event in the new form follows the reply,
          // and those before it were of the old form.
          if (reply.formSwitched) waiter.activity = undefined;
          // Watching was on already in this form: no first event comes, the last one holds.
          const current =
            waiter.activity ?? (reply.wasWatching && !reply.formSwitched ? running.last : undefined);
          if (current) waiter.resolve(current);
        },
        waiter.reject,
        (pending) => {
          sent = pending;
          settle.register(pending);
        },
      );
      // Only a watch on its way to a child switches watching on; given up
      // before it was written, it leaves watching as it found it.
      if (queued && sent) {
        sent.responsible = responsible;
        this.#wish.queued(sent, responsible);
        // Written at once where the pipe had room.
        if (sent.written) this.#wish.counted(sent);
      }
    });
  }

  /** Switches watching off; no micActivity follows the resolution. */
  async unwatch(options?: RequestOptions): Promise<void> {
    this.#wish.off();
    await this.request("activity.unwatch", undefined, options);
  }

  /**
   * The bounds of the first qualifying window of the process or of the
   * process responsible for it, or null. pid: an integer, 0 to 4294967295.
   */
  async appWindow(pid: number, options?: RequestOptions): Promise<WindowBounds | null> {
    const result = (await this.request("app.window", { pid }, options)) as { window: WindowBounds | null };
    return result.window;
  }

  /**
   * Any request; resolves with its result, rejects with a
   * SidecarRequestError for an error reply.
   */
  request(method: string, params?: unknown, options?: RequestOptions): Promise<unknown> {
    return new Promise<unknown>((resolve, reject) => {
      const settle = this.#settler(method, options, resolve, reject);
      if (!settle) return;
      this.#send(
        method,
        params,
        (reply) => {
          if (reply.ok) settle.resolve(reply.result);
          else settle.reject(new SidecarRequestError(method, reply.error.code, reply.error.message));
        },
        settle.reject,
        settle.register,
      );
    });
  }

  /**
   * Ends the child cleanly: closes its standard input once every request
   * written so far is on its way, lets it answer them, and resolves when it
   * has exited (killing it after closeTimeoutMs). No restart follows.
   */
  close(): Promise<ExitInfo> {
    if (this.#closed) return this.#closed;
    this.#closing = true;
    if (this.#restartTimer) {
      clearTimeout(this.#restartTimer);
      this.#restartTimer = undefined;
    }
    for (const pending of this.#waitingForChild) {
      pending.fail(new SidecarExitError("the client was closed", null, null));
    }
    this.#waitingForChild = [];
    const running = this.#running;
    if (!running || running.finished) {
      // A restart that was due is not made any more.
      const exit = this.#lastExit ?? { code: null, signal: null, willRestart: false };
      this.#closed = Promise.resolve({ ...exit, willRestart: false });
      return this.#closed;
    }
    this.#closed = new Promise<ExitInfo>((resolve) => {
      this.#exitWaiters.push(resolve);
      const limit = timerDelay(this.#options.closeTimeoutMs ?? DEFAULT_CLOSE_TIMEOUT_MS);
      if (limit === undefined) return;
      const killer = setTimeout(() => running.child.kill("SIGKILL"), limit);
      killer.unref();
      this.#exitWaiters.push(() => clearTimeout(killer));
    });
    running.endRequested = true;
    this.#flush(running);
    return this.#closed;
  }

  // Refs or unrefs the child, its pipes and a restart's timer, as unref()
  // and what waits ask.
  #updateRef(): void {
    const wanted =
      this.#referenced || this.#pending.size > 0 || this.#waitingForChild.length > 0 || this.#watchWaiters.size > 0;
    if (this.#restartTimer) {
      if (wanted) this.#restartTimer.ref();
      else this.#restartTimer.unref();
    }
    const running = this.#running;
    if (!running || running.referenced === wanted) return;
    running.referenced = wanted;
    if (wanted) running.child.ref();
    else running.child.unref();
    for (const stream of running.child.stdio) {
      const handle = stream as { ref?: () => void; unref?: () => void } | null;
      if (wanted) handle?.ref?.();
      else handle?.unref?.();
    }
  }

  // A child whose start failed after it ran: killed, and its end awaited.
  async #discard(): Promise<void> {
    this.#closing = true;
    const running = this.#running;
    if (!running || running.finished) return;
    const exited = new Promise<ExitInfo>((resolve) => this.#exitWaiters.push(resolve));
    running.child.kill("SIGKILL");
    await exited;
  }

  // Wraps a promise's resolve and reject with the request's time limit and
  // signal; register binds them to the pending entry. Undefined when the
  // signal has already fired (the promise is then rejected).
  #settler<T>(
    method: string,
    options: RequestOptions | undefined,
    resolve: (value: T) => void,
    reject: (error: Error) => void,
  ):
    | { resolve: (value: T) => void; reject: (error: Error) => void; register: (pending: Pending) => void }
    | undefined {
    const signal = options?.signal;
    if (signal?.aborted) {
      reject(new SidecarAbortError(method, signal.reason));
      return undefined;
    }
    let done = false;
    let entry: Pending | undefined;
    let timer: NodeJS.Timeout | undefined;
    const onAbort = () => giveUp(new SidecarAbortError(method, signal?.reason));
    const cleanup = () => {
      done = true;
      if (timer) clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
    };
    const giveUp = (error: Error) => {
      if (done) return;
      cleanup();
      if (entry) this.#abandon(entry);
      reject(error);
    };
    const limitMs = options?.timeoutMs ?? this.#options.requestTimeoutMs ?? DEFAULT_REQUEST_TIMEOUT_MS;
    const timeoutMs = limitMs > 0 ? timerDelay(limitMs) : undefined;
    if (timeoutMs !== undefined) {
      timer = setTimeout(() => giveUp(new SidecarTimeoutError(method, timeoutMs)), timeoutMs);
    }
    signal?.addEventListener("abort", onAbort, { once: true });
    return {
      resolve: (value: T) => {
        if (done) return;
        cleanup();
        resolve(value);
      },
      reject: (error: Error) => {
        if (done) return;
        cleanup();
        reject(error);
      },
      register: (pending: Pending) => {
        entry = pending;
      },
    };
  }

  #send(
    method: string,
    params: unknown,
    onReply: (reply: ReplyMessage, running: Running) => void,
    fail: (error: Error) => void,
    register: (pending: Pending) => void,
  ): boolean {
    if (this.#closing) {
      fail(new SidecarExitError("the client was closed", null, null));
      return false;
    }
    const id = this.#nextId;
    const message: Record<string, unknown> = { id, method };
    if (params !== undefined) message["params"] = params;
    let line: string;
    try {
      line = JSON.stringify(message) + "\n";
    } catch (error) {
      // A BigInt, a cycle, a toJSON that throws: rejected with the time
      // limit and the signal's listener released.
      fail(new SidecarParamsError(method, error));
      return false;
    }
    this.#nextId++;
    const pending: Pending = {
      id,
      method,
      line,
      written: false,
      abandoned: false,
      onReply,
      fail,
    };
    register(pending);
    const running = this.#running;
    if (running && !running.ended && !running.endRequested) {
      this.#pending.set(id, pending);
      this.#updateRef();
      running.queue.push(pending);
      this.#flush(running);
    } else if (this.#restart && (this.#restartTimer || this.#respawning || running?.ended)) {
      // Sent to the next child; failed if none comes.
      this.#waitingForChild.push(pending);
      this.#updateRef();
    } else {
      const exit = this.#lastExit;
      fail(new SidecarExitError("the sidecar is not running", exit?.code ?? null, exit?.signal ?? null));
      return false;
    }
    return true;
  }

  // A request given up before its reply: one not written yet is never sent;
  // a written one stays owed its reply, which is dropped.
  #abandon(pending: Pending): void {
    pending.abandoned = true;
    if (pending.written) return;
    this.#wish.givenUp(pending);
    this.#pending.delete(pending.id);
    this.#waitingForChild = this.#waitingForChild.filter((queued) => queued !== pending);
    this.#updateRef();
  }

  // Writes queued lines until the pipe asks to wait; closes standard input
  // after the last one when close() asked for it.
  #flush(running: Running): void {
    while (!running.blocked && running.queue.length > 0 && !running.ended) {
      const pending = running.queue.shift() as Pending;
      if (pending.abandoned) continue;
      pending.written = true;
      this.#wish.counted(pending);
      if (!running.stdin.write(pending.line)) running.blocked = true;
    }
    if (running.endRequested && running.queue.length === 0 && !running.stdin.writableEnded) {
      running.stdin.end();
    }
  }

  #spawn(): Promise<void> {
    const options = this.#options;
    const extra: "pipe"[] = Array.from({ length: options.extraPipes ?? 0 }, () => "pipe" as const);
    const startedAt = Date.now();
    let child: ChildProcess;
    try {
      child = spawn(options.executable, options.args ?? [], {
        cwd: options.cwd,
        env: options.env,
        stdio: ["pipe", "pipe", options.stderr ?? "pipe", ...extra],
        windowsHide: true,
      });
    } catch (error) {
      // ENOTDIR, E2BIG, an argument it does not take: no child at all.
      return Promise.reject(this.#startFailed(error instanceof Error ? error : new Error(String(error)), startedAt));
    }
    // An 'error' may come at any time, from a failed start, kill or write.
    let onError = (_error: Error) => {};
    child.on("error", (error) => onError(error));
    const stdin = child.stdin;
    const stdout = child.stdout;
    if (!stdin || !stdout) {
      // Out of descriptors (EMFILE, ENFILE), Node makes no pipes and tells
      // why by an 'error' that follows at once.
      return new Promise<void>((_resolve, reject) => {
        let failed = false;
        const fail = (error: Error) => {
          if (failed) return;
          failed = true;
          reject(this.#startFailed(error, startedAt));
        };
        onError = fail;
        setImmediate(() => fail(new Error(`spawn ${options.executable}: no pipes to the child`)));
      });
    }
    const running: Running = {
      child,
      stdin,
      startedAt,
      queue: new Fifo<Pending>(),
      blocked: false,
      endRequested: false,
      inbox: new Fifo<string>(),
      pumping: false,
      ended: undefined,
      finished: false,
      watching: false,
      responsible: false,
      last: undefined,
      referenced: true,
    };
    this.#running = running;
    this.#updateRef();

    // Write errors (the child has gone) show as its exit.
    stdin.on("error", () => {});
    stdin.on("drain", () => {
      running.blocked = false;
      this.#flush(running);
    });
    const lines = new LineSplitter();
    stdout.setEncoding("utf8");
    stdout.on("data", (chunk: string) => {
      for (const line of lines.push(chunk)) running.inbox.push(line);
      this.#pump(running);
    });
    stdout.on("end", () => {
      const rest = lines.end();
      if (rest !== undefined) running.inbox.push(rest);
      this.#pump(running);
    });
    if (child.stderr) {
      const errorLines = new LineSplitter();
      child.stderr.setEncoding("utf8");
      child.stderr.on("data", (chunk: string) => {
        for (const line of errorLines.push(chunk)) this.emit("stderr", line);
      });
      child.stderr.on("end", () => {
        const rest = errorLines.end();
        if (rest !== undefined) this.emit("stderr", rest);
      });
    }
    return new Promise<void>((resolve, reject) => {
      let started = false;
      child.once("spawn", () => {
        started = true;
        this.emit("spawn", child);
        resolve();
      });
      onError = (error) => {
        if (started || running.ended) return;  // a failed kill or write; the exit follows
        running.ended = { code: null, signal: null, error };
        this.#pump(running);
        reject(this.#cannotStart(error));
      };
      // After the exit and the end of its output.
      child.once("close", (code: number | null, signal: NodeJS.Signals | null) => {
        if (!running.ended) running.ended = { code, signal };
        this.#pump(running);
      });
    });
  }

  #cannotStart(error: Error): SidecarExitError {
    return new SidecarExitError(`cannot start ${this.#options.executable}: ${error.message}`, null, null, error);
  }

  // A start that made no child to watch over: told as that child's exit.
  #startFailed(error: Error, startedAt: number): SidecarExitError {
    this.#running = undefined;
    this.#ended({ code: null, signal: null, error }, startedAt);
    return this.#cannotStart(error);
  }

  // Handles the lines read, in order; after one that settled a promise, the
  // rest wait for the next turn, so that the code after an await runs first.
  #pump(running: Running): void {
    if (running.pumping) return;
    while (running.inbox.length > 0) {
      const line = running.inbox.shift() as string;
      if (this.#handleLine(running, line) && running.inbox.length > 0) {
        running.pumping = true;
        setImmediate(() => {
          running.pumping = false;
          this.#pump(running);
        });
        return;
      }
    }
    if (running.ended && !running.finished) this.#finish(running);
  }

  // True when the line settled a request.
  #handleLine(running: Running, line: string): boolean {
    this.emit("line", line);
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      this.#protocolError("a line that is not JSON", line);
      return false;
    }
    if (!isObject(message)) {
      this.#protocolError("a line that is not a JSON object", line);
      return false;
    }
    if (typeof message["event"] === "string") {
      this.#handleEvent(running, message["event"], message, line);
      return false;
    }
    // Replies come in request order; one whose request could not be read
    // (a line dropped for want of memory) comes with a null id.
    const first = this.#pending.values().next();
    const id = message["id"];
    if (first.done || (id !== first.value.id && id !== null) || typeof message["ok"] !== "boolean") {
      this.#protocolError("a reply that answers no request in order", line);
      return false;
    }
    const pending = first.value;
    this.#pending.delete(pending.id);
    this.#updateRef();
    // The watcher's state follows the replies, also those given up on.
    const wasWatching = running.watching;
    let formSwitched = false;
    if (message["ok"] === true && pending.method === "activity.watch") {
      const responsible = pending.responsible === true;
      formSwitched = wasWatching && running.responsible !== responsible;
      running.watching = true;
      running.responsible = responsible;
      // Events before the reply were of the old form; a watch() sent after
      // it waits for the event of the new one.
      if (formSwitched) for (const waiter of this.#watchWaiters) if (!waiter.replied) waiter.activity = undefined;
    }
    if (message["ok"] === true && pending.method === "activity.unwatch") {
      running.watching = false;
      running.last = undefined;
      // Events before this reply were the old watcher's; a watch() sent
      // after it waits for the first event of its own watcher.
      for (const waiter of this.#watchWaiters) if (!waiter.replied) waiter.activity = undefined;
    }
    if (pending.abandoned) return false;
    if (message["ok"] === true) {
      pending.onReply({ ok: true, result: message["result"], wasWatching, formSwitched }, running);
    } else {
      const error = message["error"];
      const code = isObject(error) && typeof error["code"] === "string" ? error["code"] : "unknown";
      const text = isObject(error) && typeof error["message"] === "string" ? error["message"] : "";
      pending.onReply({ ok: false, error: { code, message: text } }, running);
    }
    return true;
  }

  #handleEvent(running: Running, name: string, message: Record<string, unknown>, line: string): void {
    if (name === "mic.activity") {
      const activity = readActivity(message);
      if (!activity) {
        this.#protocolError("a mic.activity event of another shape", line);
        return;
      }
      running.last = activity;
      for (const waiter of this.#watchWaiters) {
        if (waiter.activity) continue;
        waiter.activity = activity;
        if (waiter.replied) waiter.resolve(activity);
      }
      this.emit("micActivity", activity);
    }
    this.emit("event", name, message);
  }

  #protocolError(text: string, line: string): void {
    this.emit("protocolError", new SidecarProtocolError(`the sidecar wrote ${text}`, line));
  }

  #finish(running: Running): void {
    running.finished = true;
    running.queue.clear();
    if (this.#running === running) this.#running = undefined;
    this.#ended(running.ended ?? { code: null, signal: null }, running.startedAt);
  }

  // Rejects what the child owed, tells of its end and starts the next one.
  #ended(ended: NonNullable<Running["ended"]>, startedAt: number): void {
    this.#respawning = false;
    const error = new SidecarExitError(
      ended.error
        ? `the sidecar could not be started: ${ended.error.message}`
        : `the sidecar exited (${ended.signal ? `signal ${ended.signal}` : `status ${ended.code}`})`,
      ended.code,
      ended.signal,
      ended.error,
    );
    const owed = [...this.#pending.values()];
    this.#pending.clear();
    for (const pending of owed) {
      this.#wish.counted(pending);
      if (!pending.abandoned) pending.fail(error);
    }
    for (const waiter of [...this.#watchWaiters]) waiter.reject(error);

    const willRestart = this.#scheduleRestart(startedAt);
    const info: ExitInfo = { code: ended.code, signal: ended.signal, willRestart };
    if (ended.error) info.error = ended.error;
    this.#lastExit = info;
    if (!willRestart) {
      for (const pending of this.#waitingForChild) pending.fail(error);
      this.#waitingForChild = [];
    }
    this.#updateRef();
    this.emit("exit", info);
    const waiters = this.#exitWaiters;
    this.#exitWaiters = [];
    for (const waiter of waiters) waiter(info);
  }

  #scheduleRestart(startedAt: number): boolean {
    const policy = this.#restart;
    // A client whose first child never started is never handed to the host.
    if (!policy || this.#closing || !this.#everStarted) return false;
    if (Date.now() - startedAt >= policy.resetAfterMs) this.#attempts = 0;
    if (this.#attempts >= policy.maxAttempts) return false;
    const attempt = ++this.#attempts;
    // A pause no timer can hold (longer, or infinite) is the longest one can.
    const pauseMs = Math.min(policy.initialDelayMs * policy.factor ** (attempt - 1), policy.maxDelayMs);
    const delayMs = timerDelay(pauseMs) ?? LONGEST_TIMER_MS;
    this.#restartTimer = setTimeout(() => {
      this.#restartTimer = undefined;
      // Requests made until the child runs or fails wait for it.
      this.#respawning = true;
      this.emit("restart", { attempt, delayMs });
      this.#spawn().then(
        () => {
          this.#respawning = false;
          this.#afterRestart();
        },
        () => {},  // the exit event tells of it, and of the next attempt
      );
    }, delayMs);
    if (!this.#referenced) this.#restartTimer.unref();
    return true;
  }

  #afterRestart(): void {
    const running = this.#running;
    if (!running) return;
    const waiting = this.#waitingForChild;
    this.#waitingForChild = [];
    if (this.#wish.on) {
      this.watch({ responsible: this.#wish.responsible }).catch((error: Error) => this.emit("watchError", error));
    }
    for (const pending of waiting) {
      this.#pending.set(pending.id, pending);
      running.queue.push(pending);
    }
    this.#updateRef();
    this.#flush(running);
  }
}
