// The stop signals of a benchmark's helper program, SIGTERM and SIGINT, taken by one thread.
//
// BlockStopSignals() blocks them in the calling thread, and so in every thread it starts later:
// call it before any thread starts. The program then stops outside any signal handler, when
// AwaitStopSignal() returns on the thread of its choice.
#pragma once

#include <pthread.h>

#include <csignal>

namespace bench {

inline sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

inline void AwaitStopSignal(const sigset_t& stop_signals) {
  int signal = 0;
  sigwait(&stop_signals, &signal);
}

}  // namespace bench
