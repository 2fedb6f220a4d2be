// The messages of the sidecar protocol, version 1 (docs/protocol.md in the
// repository). Types only; nothing here runs.

/** The protocol number that `hello` reports and this client speaks. */
export const PROTOCOL_VERSION = 1;

/** A request id: the client uses integers from 1 up, far below 2^53. */
export type RequestId = number;

/**
 * How finely microphone use can be traced: to processes, or only to
 * devices. Treat a value you do not know as "device_only".
 */
export type MicActivityMode = "per_app" | "device_only";

/** Which system answers: "macos", "linux", "windows", or a later one. */
export type Platform = "macos" | "linux" | "windows" | (string & {});

/** The result of `hello`. */
export interface HelloResult {
  protocol: number;
  platform: Platform;
  capabilities: {
    micActivity: MicActivityMode | (string & {});
  };
}

/** Who a process is. */
export interface ProcessIdentity {
  /** The process id, 0 to 4294967295. */
  pid: number;
  /** The bundle identifier; the name when the process has none. */
  appId: string;
  /** The process name as the system gives it; may be empty. */
  name: string;
}

/** One process that captures audio. */
export interface MicActivityApp extends ProcessIdentity {
  /**
   * Only after watch({ responsible: true }): the process the system holds
   * responsible for this one (the application a helper works for; the
   * process itself when it is its own). Missing there too from a sidecar
   * that predates it.
   */
  responsible?: ProcessIdentity;
}

/**
 * The `mic.activity` event: the whole state of microphone use when it was
 * written, not a change. The last one read holds now.
 */
export interface MicActivity {
  active: boolean;
  /** Ordered by pid, appId, name, then responsible; always empty in "device_only" mode. */
  apps: MicActivityApp[];
}

/**
 * The bounds of a window in points, in global screen coordinates. A value
 * that is not finite comes as null.
 */
export interface WindowBounds {
  x: number | null;
  y: number | null;
  width: number | null;
  height: number | null;
}

/** The error codes of version 1; later versions may add others. */
export type ErrorCode = "bad_request" | "unsupported" | (string & {});

/** A line the sidecar writes, as parsed. */
export type SidecarMessage =
  | { id: unknown; ok: true; result: unknown }
  | { id: unknown; ok: false; error: { code: ErrorCode; message: string } }
  | { event: string; [key: string]: unknown };
