// Profiles recorded by the service's own primitives, for the operators' profiling switch:
// lock contention (mutex), time spent blocked (block), an execution trace (trace) and the
// stacks that created threads (threadcreate).
//
// Recording costs nothing measurable while a profile is off. Start/Stop pairs of the mutex and
// block profiles are driven by one thread (the profiling switch); a trace may be started from
// several (see StartTrace). The recording side is safe from any thread.
#pragma once

#include "framework/core/error.h"

namespace framework::profiles {

// From now on every contended acquisition of a framework::Mutex is recorded.
void StartMutexProfile();
// Stops recording and writes the contention gathered since StartMutexProfile to `fd`, as a
// gzip-compressed pprof profile.
Error StopMutexProfile(int fd);

// From now on every blocking wait of the service's own primitives is recorded.
void StartBlockProfile();
// Stops recording and writes the blocking gathered since StartBlockProfile to `fd`, as a
// gzip-compressed pprof profile.
Error StopBlockProfile(int fd);

// Streams execution events (trace.h) to `fd` until StopTrace. `fd` stays the caller's to close.
// Fails when a trace already runs or `fd` cannot be written. Safe from any thread: of callers
// racing, one owns the run and the others fail.
Error StartTrace(int fd);
// Ends the stream; every event recorded before it returns is in the file. A failed write during
// the run ends the writing there, and the file stays unfinished.
// REQUIRES: called by the owner of the run (whose StartTrace succeeded), or while none runs.
void StopTrace();

// Writes the creation stacks of the threads started through framework::StartThread since the
// process began to `fd`, as a gzip-compressed pprof profile.
Error WriteThreadCreateProfile(int fd);

}  // namespace framework::profiles
