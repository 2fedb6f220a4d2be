// Where the audio system delivers property-listener notifications. Since
// macOS 10.6 it calls every listener through the process's main run loop
// unless the process has set the system object's 'rnlp' to NULL, after which
// it runs a notification thread of its own. The sidecar's main thread blocks
// reading requests and never runs a run loop, so 'rnlp' is set to NULL
// before the first listener is added: no notification is ever left waiting
// for a run loop that does not run.
//
// Called on the main thread, where sources are opened.
#pragma once

namespace sidecar {

// Sets 'rnlp' to NULL the first time it succeeds in this process; later
// calls do nothing and answer true. False when the audio system refused, in
// which case the next call tries again.
bool deliver_notifications_on_own_thread();

}  // namespace sidecar
