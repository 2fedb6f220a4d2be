// The errors with which the client's promises reject. Each has a `code`
// of its own, so a host can tell them apart without instanceof.

import type { ErrorCode } from "./protocol.js";

/** The sidecar answered the request with an error response. */
export class SidecarRequestError extends Error {
  override readonly name = "SidecarRequestError";
  /** "bad_request" or "unsupported" (or a code of a later version). */
  readonly code: ErrorCode;
  readonly method: string;

  constructor(method: string, code: ErrorCode, message: string) {
    super(message);
    this.method = method;
    this.code = code;
  }
}

/** No reply came within the request's time limit. */
export class SidecarTimeoutError extends Error {
  override readonly name = "SidecarTimeoutError";
  readonly code = "timeout";
  readonly method: string;
  readonly timeoutMs: number;

  constructor(method: string, timeoutMs: number) {
    super(`${method}: no reply within ${timeoutMs} ms`);
    this.method = method;
    this.timeoutMs = timeoutMs;
  }
}

/** The request was given up by its AbortSignal. */
export class SidecarAbortError extends Error {
  override readonly name = "AbortError";
  readonly code = "aborted";
  readonly method: string;

  constructor(method: string, reason: unknown) {
    super(`${method}: aborted`, { cause: reason });
    this.method = method;
  }
}

/**
 * The sidecar process ended (or could not be started, or the client was
 * closed) before the request was answered.
 */
export class SidecarExitError extends Error {
  override readonly name = "SidecarExitError";
  readonly code = "exited";
  /** The exit status, or null when it ended by a signal or never ran. */
  readonly exitCode: number | null;
  readonly signal: NodeJS.Signals | null;

  constructor(message: string, exitCode: number | null, signal: NodeJS.Signals | null, cause?: unknown) {
    super(message, cause === undefined ? undefined : { cause });
    this.exitCode = exitCode;
    this.signal = signal;
  }
}

/**
 * The request's params (or a simulator command) cannot be written as JSON:
 * a BigInt, a cycle, a toJSON that throws. Nothing was sent.
 */
export class SidecarParamsError extends TypeError {
  override readonly name = "SidecarParamsError";
  readonly code = "bad_params";
  readonly method: string;

  constructor(method: string, cause: unknown) {
    super(`${method}: cannot be written as JSON: ${cause instanceof Error ? cause.message : String(cause)}`, { cause });
    this.method = method;
  }
}

/** A line on the sidecar's standard output that this client cannot read. */
export class SidecarProtocolError extends Error {
  override readonly name = "SidecarProtocolError";
  readonly code = "protocol";
  readonly line: string;

  constructor(message: string, line: string) {
    super(message);
    this.line = line;
  }
}
