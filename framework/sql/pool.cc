#include "framework/sql/pool.h"

#include <algorithm>

namespace framework::sql {

Pool::Lease::~Lease() {
  if (pool_ != nullptr && connection_ != nullptr) pool_->Release(std::move(connection_));
}

Pool::Pool(Dsn dsn, PoolSettings settings, const Clock& clock)
    : dsn_(std::move(dsn)), settings_(settings), clock_(clock) {}

Pool::~Pool() { idle_.clear(); }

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
      candidate = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(*candidate)) {
        --open_;
        retired.push_back(std::move(candidate));
      }
    }
    if (fresh && open_ >= settings_.max_open && !idle_.empty()) {
      retired.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
    const bool opening = candidate == nullptr && open_ < settings_.max_open;
    if (opening) {
      ++open_;
      most_open_ = std::max(most_open_, open_);
    }
    if (candidate != nullptr || opening) {
      lock.unlock();
      retired.clear();
      wake.Reset();
      if (candidate != nullptr) {
        if (!dsn_.check_conn_liveness || candidate->LooksAlive()) {
          return Lease(this, std::move(candidate), true);
        }
        candidate.reset();
        lock.lock();
        --open_;
        freed_.notify_one();
        continue;
      }
      auto opened = Connection::Open(ctx, dsn_, clock_.Now());
      if (!opened.ok()) {
        lock.lock();
        --open_;
        freed_.notify_one();
        return opened.error();
      }
      return Lease(this, std::move(opened).value(), false);
    }
    if (!retired.empty()) {
      lock.unlock();
      retired.clear();
      lock.lock();
      continue;
    }
    // Every connection is in use: wait for a release, or for the call's end.
    if (Error ended = ctx.Err()) return ended;
    if (!waiting) {
      waiting = true;
      lock.unlock();
      wake = ctx.OnDone([this] {
        std::lock_guard<Mutex> hold(mu_);
        freed_.notify_all();
      });
      lock.lock();
      continue;
    }
    if (auto remaining = ctx.Remaining()) {
      freed_.wait_for(lock, *remaining);
    } else {
      freed_.wait(lock);
    }
  }
}

void Pool::Release(std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard<Mutex> hold(mu_);
    if (connection->Broken() || Expired(*connection) ||
        static_cast<int>(idle_.size()) >= settings_.max_idle) {
      --open_;
      closing = std::move(connection);
    } else {
      idle_.push_back(std::move(connection));
    }
    freed_.notify_one();
  }
}

Pool::Figures Pool::Count() const {
  std::lock_guard<Mutex> hold(mu_);
  return {open_, static_cast<int>(idle_.size()), most_open_};
}

}  // namespace framework::sql
