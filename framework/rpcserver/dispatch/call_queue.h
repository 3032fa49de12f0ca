// CallQueue: one completion queue of the server and the threads of our own that poll it.
//
// Every event of the queue carries a Tag, whose owner decides what the event means; a poller
// hands each event to its tag. A poller that is about to run a handler first makes sure that
// another thread polls the queue (EnsurePoller), so that the queue's events keep flowing however
// long the handler takes. A thread that has waited idle for a while retires when at least
// `max_idle_pollers` others are polling; retiring only when idle keeps a busy server's threads
// from coming and going.
// The queue also counts its accepted calls, so that Stop() closes it only once no call can start
// an operation on it any more.
// Thread-safety: every member from any thread, within what it REQUIRES; the counts a call
// touches are atomics, and the lock guards only threads coming and going.
// Lifetime: made with std::make_shared; each poller holds the queue until it ends, so a handler
// that outlives Stop() keeps it alive.
#pragma once

#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>

#include "framework/core/error.h"
#include "framework/core/mutex.h"

namespace framework::rpcserver::dispatch {

// What a completion-queue event is delivered to. Its owner keeps it alive until the library has
// delivered every event that carries it.
class Tag {
 public:
  // Runs on the polling thread; `ok` is the library's success flag of the event's operation.
  virtual void Proceed(bool ok) = 0;

 protected:
  ~Tag() = default;
};

class CallQueue : public std::enable_shared_from_this<CallQueue> {
 public:
  // `thread_name` names the pollers; the OS shows at most 15 bytes.
  CallQueue(std::string thread_name, size_t max_idle_pollers,
            std::unique_ptr<grpc::ServerCompletionQueue> cq);

  grpc::ServerCompletionQueue* cq() const { return cq_.get(); }

  // Starts the first poller. REQUIRES: the server is started.
  Error Start();

  // A call was accepted; gives false once the queue is stopping (then accept no more).
  bool CallStarted() {
    active_calls_.fetch_add(1);
    return !stopping_.load();
  }
  // The library is done with a call that CallStarted() counted.
  void CallEnded() {
    if (active_calls_.fetch_sub(1) == 1 && stopping_.load()) NotifyStop();
  }

  // Makes sure that a thread besides the caller polls the queue, starting one when none does.
  // Fails when no thread can be started. REQUIRES: called by one of the queue's threads.
  Error EnsurePoller();

  // REQUIRES: the server is shut down, so that no call starts any more. Waits for every call to
  // end, closes the queue, and waits until `deadline` for the threads.
  void Stop(std::chrono::steady_clock::time_point deadline);

 private:
  static constexpr std::chrono::seconds kIdleTimeout{10};

  void NotifyStop();
  // REQUIRES: threads_ already counts the new thread; the lock is not held (starting a thread
  // takes the thread registry's).
  Error Spawn();
  void ThreadEnded();
  void Loop();

  const std::string thread_name_;
  const size_t max_idle_pollers_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::atomic<size_t> pollers_{0};
  std::atomic<size_t> active_calls_{0};
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::condition_variable changed_;
  size_t threads_ = 0;    // guarded by mu_
  bool started_ = false;  // guarded by mu_
};

}  // namespace framework::rpcserver::dispatch
