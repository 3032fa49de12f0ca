// Listener lists: the callbacks that run when the process is asked to stop.
//
// The process has two lists, wrap-up (run at once on SIGTERM) and shutdown (run a second later).
// Every part of the service that must act at stop registers a callback and gets a wait function
// that blocks until every callback registered in that list so far has run. A phase runs all
// callbacks of its list at once, each in its own thread, so they must not rely on each other's
// order; a callback that throws is logged with its stack and counted as run. A registration made
// while its list's phase runs waits until the phase is over; one made after the phase runs at once.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace framework::shutdown {

using Listener = std::function<void()>;
using WaitFunc = std::function<void()>;

class ListenerList {
 public:
  ListenerList() = default;
  ListenerList(const ListenerList&) = delete;
  ListenerList& operator=(const ListenerList&) = delete;

  // The returned function may be called any number of times, from any thread, and must not
  // outlive the list (the process lists live for the whole process).
  WaitFunc Add(Listener listener);
  // Runs the phase: every listener registered so far at once, then empties the list.
  // Returns when all of them have ended.
  void Notify();

 private:
  void Run(const Listener& listener);
  void WaitForListeners();

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Listener> listeners_;
  bool phase_running_ = false;
  bool phase_done_ = false;
  // Registered listeners that have not run yet.
  int pending_ = 0;
};

// The process-wide lists.
ListenerList& WrapUpListeners();
ListenerList& ShutdownListeners();

inline WaitFunc AddWrapUpListener(Listener listener) {
  return WrapUpListeners().Add(std::move(listener));
}
inline WaitFunc AddShutdownListener(Listener listener) {
  return ShutdownListeners().Add(std::move(listener));
}

}  // namespace framework::shutdown
