// The shutdown coordinator: the process's reaction to operators' signals.
//
//   SIGTERM  graceful stop: the wrap-up listeners at once, the shutdown listeners a second later,
//            and, if the process still lives 5.5 seconds after the signal, SIGTERM to itself.
//            From then on SIGUSR1 and SIGUSR2 do nothing and another SIGTERM kills at once.
//   SIGUSR1  the stacks of every thread into a dump file in $TMPDIR (or /tmp).
//   SIGUSR2  starts a profiling run, or stops the running one.
//   SIGINT   the default (ends the process) until the first profiling run; from then on it stops
//            the profiles first.
//   SIGPIPE, SIGXFSZ  ignored: a write to a pipe whose reader has gone, or past the file-size
//            limit, fails with an error (the log loses that line) instead of ending the process.
//
// Signals are taken one at a time by a watcher thread; the handlers only pass the signal on.
#pragma once

#include <string_view>

namespace framework::shutdown {

// Records the process name, ignores SIGPIPE and SIGXFSZ and starts the watcher. Call once, first
// thing in main.
void StartSignalWatcher(std::string_view argv0);

}  // namespace framework::shutdown
