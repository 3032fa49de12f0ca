#include "framework/sql/insert_group.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <utility>

#include "framework/core/wake_on_done.h"

namespace framework::sql {
namespace {

// The rows of a statement for `waiting` rows: a power of two or `max_rows`, so that a connection
// that keeps its statements keeps a few texts, not one per number of rows. The rows left over
// go with the next statement.
size_t RowsFor(size_t waiting, size_t max_rows) {
  if (waiting >= max_rows) return max_rows;
  return std::bit_floor(waiting);
}

}  // namespace

struct InsertGroup::Waiter {
  enum class State {
    kQueued,    // waits for a statement to take its row
    kLeading,   // sends its row and those of `others`
    kTaken,     // its row is in another caller's statement
    kAnswered,  // `outcome` is its answer
    kAlone,     // its statement failed: it sends its row again alone
  };

  Waiter(const CallContext& ctx, SqlConn::Args row) : ctx(ctx), row(row) {}

  const CallContext& ctx;
  const SqlConn::Args row;
  State state = State::kQueued;
  std::vector<Waiter*> others;
  Result<ExecResult> outcome = ExecResult{};
  std::condition_variable changed;
};

InsertGroup::InsertGroup(std::shared_ptr<SqlConn> conn, std::string head, std::string row,
                         size_t max_rows)
    : conn_(std::move(conn)),
      head_(std::move(head)),
      row_(std::move(row)),
      single_(head_ + row_),
      max_rows_(std::max<size_t>(max_rows, 1)) {}

Result<ExecResult> InsertGroup::Insert(const CallContext& ctx, SqlConn::Args row) {
  Waiter me(ctx, row);
  bool leading = false;
  {
    std::lock_guard<Mutex> hold(mu_);
    leading = !running_;
    if (leading) {
      running_ = true;
      me.state = Waiter::State::kLeading;
    } else {
      queue_.push_back(&me);
    }
  }
  if (!leading) {
    DoneRegistration wake = WakeOnDone(ctx, mu_, me.changed);
    auto lock = mu_.Lock();
    const auto moved = [&] { return me.state != Waiter::State::kQueued || ctx.Done(); };
    while (!moved()) {
      if (const std::optional<Clock::Duration> left = ctx.Remaining()) {
        mu_.WaitFor(me.changed, lock, *left, moved);
      } else {
        mu_.Wait(me.changed, lock, moved);
      }
    }
    if (me.state == Waiter::State::kQueued) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
      return ctx.Err();
    }
    // Once its row is in a statement, that statement's outcome is the answer, whenever it comes.
    mu_.Wait(me.changed, lock, [&] { return me.state != Waiter::State::kTaken; });
    leading = me.state == Waiter::State::kLeading;
  }
  if (leading) Send(me);
  if (me.state == Waiter::State::kAlone) return conn_->Exec(ctx, single_, row);
  return std::move(me.outcome);
}

void InsertGroup::Send(Waiter& leader) {
  Result<ExecResult> sent = [&] {
    if (leader.others.empty()) return conn_->Exec(leader.ctx, single_, leader.row);
    std::string text = single_;
    std::vector<Value> args(leader.row.begin(), leader.row.end());
    args.reserve(leader.row.size() * (leader.others.size() + 1));
    for (const Waiter* other : leader.others) {
      text += ", ";
      text += row_;
      args.insert(args.end(), other->row.begin(), other->row.end());
    }
    return conn_->Exec(GroupContext(leader), text, args);
  }();
  const bool grouped = !leader.others.empty();
  const bool alone = grouped && !sent.ok();
  if (grouped && sent.ok()) sent = ExecResult{sent.value().last_insert_id, 1};

  std::lock_guard<Mutex> hold(mu_);
  leader.others.push_back(&leader);
  for (Waiter* waiter : leader.others) {
    waiter->state = alone ? Waiter::State::kAlone : Waiter::State::kAnswered;
    if (!alone) waiter->outcome = sent;
    waiter->changed.notify_one();
  }
  running_ = false;
  while (!queue_.empty() && !running_) {
    if (Waiter* next = PopGoingOn()) {
      running_ = true;
      next->state = Waiter::State::kLeading;
      Gather(*next);
      next->changed.notify_one();
    }
  }
}

CallContext InsertGroup::GroupContext(const Waiter& leader) {
  std::optional<CallContext::TimePoint> latest = leader.ctx.Deadline();
  for (const Waiter* other : leader.others) {
    if (!latest || !other->ctx.Deadline()) {
      latest.reset();
      break;
    }
    latest = std::max(*latest, *other->ctx.Deadline());
  }
  return leader.ctx.Detached(latest);
}

void InsertGroup::Gather(Waiter& leader) {
  const size_t rows = RowsFor(std::min(queue_.size() + 1, max_rows_), max_rows_);
  while (!queue_.empty() && leader.others.size() + 1 < rows) {
    if (Waiter* taken = PopGoingOn()) {
      taken->state = Waiter::State::kTaken;
      leader.others.push_back(taken);
    }
  }
}

InsertGroup::Waiter* InsertGroup::PopGoingOn() {
  Waiter* waiter = queue_.front();
  queue_.pop_front();
  if (!waiter->ctx.Done()) return waiter;
  waiter->state = Waiter::State::kAnswered;
  waiter->outcome = waiter->ctx.Err();
  waiter->changed.notify_one();
  return nullptr;
}

}  // namespace framework::sql
