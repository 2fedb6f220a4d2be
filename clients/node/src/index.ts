// A client for the sidecar: start it from an executable path, then
// hello(), watch(), unwatch(), appWindow(pid) and 'micActivity' events.
// The harness for hosts' tests on sidecar-sim is in "./testing".

export {
  SidecarClient,
  type ExitInfo,
  type RequestOptions,
  type WatchOptions,
  type RestartInfo,
  type RestartOptions,
  type SidecarEvents,
  type SidecarOptions,
} from "./client.js";
export {
  SidecarAbortError,
  SidecarExitError,
  SidecarParamsError,
  SidecarProtocolError,
  SidecarRequestError,
  SidecarTimeoutError,
} from "./errors.js";
export {
  PROTOCOL_VERSION,
  type ErrorCode,
  type HelloResult,
  type MicActivity,
  type MicActivityApp,
  type MicActivityMode,
  type ProcessIdentity,
  type Platform,
  type RequestId,
  type SidecarMessage,
  type WindowBounds,
} from "./protocol.js";
