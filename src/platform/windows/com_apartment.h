// The calling thread's membership of COM's multithreaded apartment, which
// the audio session interfaces need: their notifications reach only a
// client that initialised COM as MTA. Entered once per thread, on its first
// use, and left when the thread ends.
#pragma once

namespace sidecar {

// True when the calling thread is (now) in the MTA; false when COM cannot
// be initialised on it, or it is already a single-threaded apartment.
bool enter_multithreaded_apartment();

}  // namespace sidecar
