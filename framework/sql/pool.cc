#include "framework/sql/pool.h"

#include <algorithm>

#include "framework/core/wake_on_done.h"

namespace framework::sql {

Pool::Lease::~Lease() {
  if (pool_ != nullptr && connection_ != nullptr) pool_->Release(std::move(connection_));
}

Pool::Pool(Dsn dsn, PoolSettings settings, const Clock& clock, bool stop_abandoned)
    : dsn_(std::move(dsn)),
      settings_(settings),
      clock_(clock),
      stopper_(stop_abandoned ? std::make_unique<StatementStopper>(dsn_, clock_) : nullptr) {}

bool Pool::Expired(const Connection& connection) const {
  return clock_.Now() - connection.OpenedAt() >= settings_.max_life;
}

Result<Pool::Lease> Pool::Acquire(const CallContext& ctx, bool fresh) {
  DoneRegistration wake;
  bool waiting = false;
  std::vector<std::unique_ptr<Connection>> retired;
  auto lock = mu_.Lock();
  while (true) {
    std::unique_ptr<Connection> candidate;
    while (!fresh && candidate == nullptr && !idle_.empty()) {
      std::unique_ptr<Connection> next = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*next)) {
        retired.push_back(std::move(next));
      } else {
        candidate = std::move(next);
      }
    }
    if (fresh && open_ >= settings_.max_open && !idle_.empty()) {
      retired.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    if (!retired.empty()) {
      if (candidate != nullptr) idle_.push_back(std::move(candidate));
      lock.unlock();
      Close(retired);
      lock.lock();
      continue;
    }
    const bool opening = candidate == nullptr && open_ < settings_.max_open;
    if (opening) {
      ++open_;
      most_open_ = std::max(most_open_, open_);
    }
    if (candidate != nullptr || opening) {
      lock.unlock();
      wake.Reset();
      if (candidate != nullptr) {
        if (!dsn_.check_conn_liveness || candidate->LooksAlive()) {
          return Lease(this, std::move(candidate));
        }
        retired.push_back(std::move(candidate));
        Close(retired);
        lock.lock();
        continue;
      }
      auto opened = Connection::Open(ctx, dsn_, clock_.Now(), stopper_.get());
      if (!opened.ok()) {
        Forget(1);
        return opened.error();
      }
      return Lease(this, std::move(opened).value());
    }
    // Every connection is in use: wait for a release, or for the call's end.
    if (Error ended = ctx.Err()) {
      ++changes_;
      freed_.notify_one();  // a release this waiter was woken for goes to the next one
      return ended;
    }
    if (!waiting) {
      waiting = true;
      lock.unlock();
      wake = WakeOnDone(ctx, mu_, freed_);
      lock.lock();
      continue;
    }
    const uint64_t seen = changes_;
    auto changed = [&] { return changes_ != seen || ctx.Done(); };
    if (auto remaining = ctx.Remaining()) {
      mu_.WaitFor(freed_, lock, *remaining, changed);
    } else {
      mu_.Wait(freed_, lock, changed);
    }
  }
}

void Pool::Release(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard<Mutex> hold(mu_);
    if (!connection->Broken() && !Expired(*connection) &&
        static_cast<int>(idle_.size()) < settings_.max_idle) {
      idle_.push_back(std::move(connection));
      ++changes_;
      freed_.notify_one();
      return;
    }
  }
  connection.reset();
  Forget(1);
}

void Pool::Close(std::vector<std::unique_ptr<Connection>>& closing) {
  const int count = static_cast<int>(closing.size());
  closing.clear();
  Forget(count);
}

void Pool::Forget(int count) {
  std::lock_guard<Mutex> hold(mu_);
  open_ -= count;
  ++changes_;
  freed_.notify_one();
}

Pool::Figures Pool::Count() const {
  std::lock_guard<Mutex> hold(mu_);
  return {open_, static_cast<int>(idle_.size()), most_open_};
}

}  // namespace framework::sql
