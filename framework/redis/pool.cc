#include "framework/redis/pool.h"

#include <algorithm>
#include <utility>

#include "framework/core/wake_on_done.h"

namespace framework::redis {

Pool::Pool(std::string address, ConnectionOptions options, PoolLimits limits)
    : address_(std::move(address)), options_(std::move(options)), limits_(limits) {}

Result<Pool::Lease> Pool::Acquire(const CallContext& ctx, bool fresh) {
  const auto give_up = std::chrono::steady_clock::now() + limits_.wait_timeout;
  // A cancellation must wake a caller waiting for a connection.
  DoneRegistration wake = WakeOnDone(ctx, mu_, changed_);
  std::unique_ptr<Connection> discarded;  // closed after the lock is released
  {
    auto lock = mu_.Lock();
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      if (!fresh && !idle_.empty()) {
        Lease lease{std::move(idle_.front()), true};
        idle_.pop_front();
        return lease;
      }
      if (fresh && !idle_.empty() && open_ >= limits_.max_open) {
        // Makes room for the new connection asked for.
        discarded = std::move(idle_.front());
        idle_.pop_front();
        --open_;
      }
      if (open_ < limits_.max_open) {
        ++open_;
        break;
      }
      auto wait = give_up - std::chrono::steady_clock::now();
      if (const auto remaining = ctx.Remaining()) wait = std::min(wait, *remaining);
      if (wait <= wait.zero()) {
        if (Error error = ctx.Err()) return error;
        return Error::New("redis " + address_ + ": no free connection in time");
      }
      mu_.WaitFor(changed_, lock, wait,
                  [&] { return ctx.Done() || !idle_.empty() || open_ < limits_.max_open; });
    }
  }
  wake.Reset();
  auto opened = Connection::Open(address_, options_, ctx);
  if (!opened.ok()) {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    changed_.notify_one();
    return opened.error();
  }
  return Lease{std::move(opened).value(), false};
}

void Pool::Release(std::unique_ptr<Connection> connection) {
  std::unique_ptr<Connection> dropped;
  {
    std::lock_guard lock(mu_);
    if (connection->Broken() || idle_.size() >= limits_.max_idle) {
      dropped = std::move(connection);
      --open_;
    } else {
      idle_.push_back(std::move(connection));
    }
  }
  changed_.notify_one();
}

}  // namespace framework::redis
