#include "framework/shutdown/listeners.h"

#include <exception>
#include <thread>

#include "framework/core/thread.h"
#include "framework/logging/logx.h"

namespace framework::shutdown {
namespace {

namespace logx = framework::logging::logx;

// A listener's fault is the listener's own: it is logged and the phase goes on.
void RunGuarded(const Listener& listener) {
  try {
    listener();
  } catch (const std::exception& e) {
    logx::ErrorStack(e.what());
  } catch (...) {
    logx::ErrorStack("unknown exception in a shutdown listener");
  }
}

}  // namespace

WaitFunc ListenerList::Add(Listener listener) {
  bool too_late = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return !phase_running_; });
    ++pending_;
    too_late = phase_done_;
    if (!too_late) listeners_.push_back(std::move(listener));
  }
  // The phase is over (the signal came while the caller was still starting up): run the
  // listener now rather than never, so that the caller still stops as it would have.
  if (too_late) {
    StartThread("late-listener", [this, listener = std::move(listener)] {
      Run(listener);
    }).detach();
  }
  return [this] { WaitForListeners(); };
}

void ListenerList::Run(const Listener& listener) {
  RunGuarded(listener);
  std::lock_guard<std::mutex> lock(mu_);
  --pending_;
  changed_.notify_all();
}

void ListenerList::WaitForListeners() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return pending_ == 0; });
}

void ListenerList::Notify() {
  std::vector<Listener> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    phase_running_ = true;
    listeners.swap(listeners_);
  }
  std::vector<std::thread> running;
  running.reserve(listeners.size());
  for (Listener& listener : listeners) {
    running.push_back(StartThread("listener", [this, &listener] { Run(listener); }));
  }
  for (std::thread& thread : running) thread.join();
  std::lock_guard<std::mutex> lock(mu_);
  phase_running_ = false;
  phase_done_ = true;
  changed_.notify_all();
}

ListenerList& WrapUpListeners() {
  // Never destroyed: listeners may still run while the process exits.
  static auto* list = new ListenerList();
  return *list;
}

ListenerList& ShutdownListeners() {
  static auto* list = new ListenerList();
  return *list;
}

}  // namespace framework::shutdown
