// ConnectionPool<Connection>: the connections to one server, opened on demand and kept for reuse.
//
// At most `max_open` connections exist at once, a connection being closed counted until it is
// gone; released ones wait idle, up to `max_idle`, for the next user. A connection older than
// `max_life`, when one is set, is closed instead of reused. A caller that finds every connection
// in use waits until one is released or closed, until its call context ends (it gets the
// context's error; a cancellation wakes it at once) or, when the pool has a wait limit, until
// that passes (it gets the limit's error). A context that has ended gets its error before
// anything else, so that no connection goes to a call that is over. A broken connection is closed
// on release, never reused; an idle one that fails the `usable` check is closed instead of being
// handed out.
// REQUIRES of Connection: `bool Broken() const`, true once it must not be used again; destroying
// it closes it.
// Thread-safety: any number of threads may acquire and release at once. The pool's lock is never
// held while a connection is opened, checked or closed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/core/wake_on_done.h"

namespace framework {

template <typename Connection>
class ConnectionPool {
 public:
  // Makes one connection; `now` is its opening time by the pool's clock.
  using Open = std::function<Result<std::unique_ptr<Connection>>(const CallContext& ctx,
                                                                 Clock::TimePoint now)>;

  // Which idle connection goes out next. kOldestFirst takes every idle connection in turn, so
  // that none sits unused for long; kNewestFirst keeps the fewest busy and lets the others age.
  enum class Reuse { kNewestFirst, kOldestFirst };

  struct Settings {
    int max_open = 64;
    int max_idle = 64;
    std::optional<Clock::Duration> max_life;  // none: reused for as long as it works
    // A caller that waited this long for a free connection gets an error of `wait_limit_text`;
    // none: only the caller's context bounds the wait.
    std::optional<Clock::Duration> wait_limit;
    std::string wait_limit_text;
    Reuse reuse = Reuse::kNewestFirst;
    // Asked of an idle connection before it is handed out; false closes it. Empty: every idle one
    // is usable.
    std::function<bool(const Connection&)> usable;
  };

  // A connection handed to one user; it goes back to the pool (or is closed, when broken or too
  // old) when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)),
          held_(std::move(other.held_)),
          reused_(other.reused_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr && held_.connection != nullptr) pool_->Release(std::move(held_));
    }
    Connection& operator*() const { return *held_.connection; }
    Connection* operator->() const { return held_.connection.get(); }
    // True when the connection had served before, so the server may have closed it meanwhile.
    bool Reused() const { return reused_; }

   private:
    friend class ConnectionPool;
    struct Held {
      std::unique_ptr<Connection> connection;
      Clock::TimePoint opened;
    };
    Lease(ConnectionPool* pool, Held held, bool reused)
        : pool_(pool), held_(std::move(held)), reused_(reused) {}

    ConnectionPool* pool_;
    Held held_;
    bool reused_;
  };

  struct Figures {
    int open = 0;
    int idle = 0;
    int most_open = 0;     // the largest `open` seen since the pool was made
    int waiting = 0;       // callers waiting for a connection now
    int64_t replaced = 0;  // closed since the pool was made: broken, too old or found unusable
  };

  // Opens nothing. REQUIRES: `clock` outlives the pool.
  ConnectionPool(Settings settings, Open open, const Clock& clock = SystemClock())
      : settings_(std::move(settings)), open_connection_(std::move(open)), clock_(clock) {}
  // REQUIRES: no lease is outstanding.
  ~ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, or a new one when none is idle and fewer than max_open exist; with
  // `fresh`, always a new one (closing an idle one to make room when needed).
  Result<Lease> Acquire(const CallContext& ctx, bool fresh = false);

  Figures Count() const {
    std::lock_guard<Mutex> hold(mu_);
    return {open_, static_cast<int>(idle_.size()), most_open_, waiting_, replaced_};
  }

 private:
  using Held = typename Lease::Held;

  bool Expired(const Held& held) const {
    return settings_.max_life && clock_.Now() - held.opened >= *settings_.max_life;
  }
  // The next idle connection that is not too old, moving the too old ones it passes to
  // `closing`. REQUIRES: mu_ is held.
  std::optional<Held> TakeIdle(std::vector<Held>& closing);
  void Release(Held held);
  // Closes the connections of `closing` (emptying it), then Forget()s them. REQUIRES: mu_ is not
  // held, since closing talks to the server.
  void Close(std::vector<Held>& closing);
  // Counts `count` connections gone, so that others may open, and wakes a waiter; `replaced` when
  // they were closed for their state. REQUIRES: mu_ is not held.
  void Forget(int count, bool replaced = false);

  const Settings settings_;
  const Open open_connection_;
  const Clock& clock_;

  mutable Mutex mu_;
  std::condition_variable changed_;
  std::deque<Held> idle_;  // in the order of their release
  int open_ = 0;           // given out, being opened, idle or being closed
  int most_open_ = 0;
  int waiting_ = 0;
  int64_t replaced_ = 0;
};

template <typename Connection>
Result<typename ConnectionPool<Connection>::Lease> ConnectionPool<Connection>::Acquire(
    const CallContext& ctx, bool fresh) {
  std::optional<Clock::TimePoint> give_up;
  if (settings_.wait_limit) give_up = AddSaturating(clock_.Now(), *settings_.wait_limit);
  DoneRegistration wake;
  bool waiting = false;
  std::vector<Held> closing;
  auto lock = mu_.Lock();
  // Leaves the count of waiters when this call goes, however it goes; runs before `lock` is
  // released, so takes the lock only when it is not held.
  struct WaiterCount {
    ConnectionPool* pool;
    std::unique_lock<std::mutex>* lock;
    const bool* waiting;
    ~WaiterCount() {
      if (!*waiting) return;
      if (lock->owns_lock()) {
        --pool->waiting_;
      } else {
        std::lock_guard<Mutex> hold(pool->mu_);
        --pool->waiting_;
      }
    }
  } waiter_count{this, &lock, &waiting};
  for (;;) {
    if (Error ended = ctx.Err()) {
      if (waiting) changed_.notify_one();  // a release this waiter was woken for goes to the next
      return ended;
    }
    std::optional<Held> candidate;
    if (!fresh) {
      candidate = TakeIdle(closing);
    } else if (open_ >= settings_.max_open && !idle_.empty()) {
      closing.push_back(std::move(idle_.front()));
      idle_.pop_front();
    }
    if (candidate || !closing.empty()) {
      lock.unlock();
      Close(closing);
      if (candidate) {
        wake.Reset();
        if (!settings_.usable || settings_.usable(*candidate->connection)) {
          return Lease(this, std::move(*candidate), /*reused=*/true);
        }
        closing.push_back(std::move(*candidate));
        Close(closing);
      }
      lock.lock();
      continue;
    }
    if (open_ < settings_.max_open) {
      ++open_;
      most_open_ = std::max(most_open_, open_);
      lock.unlock();
      wake.Reset();
      const Clock::TimePoint now = clock_.Now();
      auto opened = open_connection_(ctx, now);
      if (!opened.ok()) {
        Forget(1);
        return opened.error();
      }
      return Lease(this, Held{std::move(opened).value(), now}, /*reused=*/false);
    }
    // Every connection is in use: wait for a release or a close, for the call's end or for the
    // wait limit.
    if (!waiting) {
      waiting = true;
      ++waiting_;
      lock.unlock();
      wake = WakeOnDone(ctx, mu_, changed_);
      lock.lock();
      continue;
    }
    std::optional<Clock::Duration> wait = ctx.Remaining();
    if (give_up) {
      const Clock::Duration left = *give_up - clock_.Now();
      if (left <= Clock::Duration::zero()) {
        if (ctx.Done()) continue;  // the end of the call is told first
        return Error::New(settings_.wait_limit_text);
      }
      wait = wait ? std::min(*wait, left) : left;
    }
    const auto available = [&] {
      return ctx.Done() || !idle_.empty() || open_ < settings_.max_open;
    };
    if (wait) {
      mu_.WaitFor(changed_, lock, *wait, available);
    } else {
      mu_.Wait(changed_, lock, available);
    }
  }
}

template <typename Connection>
std::optional<typename ConnectionPool<Connection>::Held> ConnectionPool<Connection>::TakeIdle(
    std::vector<Held>& closing) {
  while (!idle_.empty()) {
    const bool newest = settings_.reuse == Reuse::kNewestFirst;
    Held next = std::move(newest ? idle_.back() : idle_.front());
    if (newest) {
      idle_.pop_back();
    } else {
      idle_.pop_front();
    }
    if (!Expired(next)) return next;
    closing.push_back(std::move(next));
  }
  return std::nullopt;
}

template <typename Connection>
void ConnectionPool<Connection>::Release(Held held) {
  {
    std::lock_guard<Mutex> hold(mu_);
    const bool worn = held.connection->Broken() || Expired(held);
    if (!worn && static_cast<int>(idle_.size()) < settings_.max_idle) {
      idle_.push_back(std::move(held));
      changed_.notify_one();
      return;
    }
    if (worn) ++replaced_;
  }
  held.connection.reset();
  Forget(1);
}

template <typename Connection>
void ConnectionPool<Connection>::Close(std::vector<Held>& closing) {
  if (closing.empty()) return;
  const int count = static_cast<int>(closing.size());
  closing.clear();
  Forget(count, /*replaced=*/true);
}

template <typename Connection>
void ConnectionPool<Connection>::Forget(int count, bool replaced) {
  std::lock_guard<Mutex> hold(mu_);
  open_ -= count;
  if (replaced) replaced_ += count;
  changed_.notify_one();
}

}  // namespace framework
