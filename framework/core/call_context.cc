/*
 * Implements the context of a call: its deadline, its cancellation and its shared call data. A
 * CancelState keeps the first reason it is given, wakes its waiters, runs its callbacks and then
 * cancels its children. Deadlines work differently: the context compares them with the clock when
 * it is asked, and finding one passed does not cancel the state or run callbacks.
 */
#include "framework/core/call_context.h"

#include <algorithm>

namespace framework {

namespace {

// Two lower-case digits per byte, high half first: 0x1f gives "1f".
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

// Built once, on the first call, and the same object is returned afterwards.
const Error& ErrCanceled() {
  static const Error kError = Error::New("context canceled");
  return kError;
}

const Error& ErrDeadlineExceeded() {
  static const Error kError = Error::New("context deadline exceeded");
  return kError;
}

bool SpanIdentity::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanIdentity::TraceIdHex() const { return Hex(trace_id); }
std::string SpanIdentity::SpanIdHex() const { return Hex(span_id); }

// The registration already held is dropped first. The source is left with no state and id 0, so
// its own Reset() then unregisters nothing.
DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (state_ != nullptr) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

// A child owns its parent, while a parent holds its children weakly, so the two do not keep each
// other alive.
CancelState::CancelState(const Clock& clock, std::shared_ptr<CancelState> parent)
    : clock_(clock), parent_(std::move(parent)) {}

CancelState::~CancelState() = default;

// Both lists are taken under the lock but used after it is released, so a callback can call back
// into this state without deadlock. Later calls find a reason set and return.
void CancelState::Cancel(CancelReason reason) {
  if (reason == CancelReason::kNone) return;
  std::vector<std::weak_ptr<CancelState>> children;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard<Mutex> lock(mu_);
    if (reason_.load(std::memory_order_relaxed) != CancelReason::kNone) return;
    // Stored before the reason, whose release store then publishes it: a thread that sees the
    // reason through an acquire load also sees the time.
    cancelled_at_.store(clock_.Now().time_since_epoch().count(), std::memory_order_relaxed);
    reason_.store(reason, std::memory_order_release);
    children.swap(children_);
    callbacks.swap(callbacks_);
    // Set in the same locked section that takes the callbacks, so Unregister() cannot see them
    // gone without also seeing who is running them.
    if (!callbacks.empty()) firing_thread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  for (auto& [id, callback] : callbacks) callback();
  if (!callbacks.empty()) {
    {
      std::lock_guard<Mutex> lock(mu_);
      firing_thread_ = {};
    }
    // This second wake-up is for Unregister(), which waits for firing_thread_ to be cleared.
    cv_.notify_all();
  }
  // Children are cancelled one at a time, after our own lock is released.
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->Cancel(reason);
  }
}

Clock::TimePoint CancelState::CancelledAt() const {
  return Clock::TimePoint(Clock::Duration(cancelled_at_.load(std::memory_order_relaxed)));
}

CancelReason CancelState::WaitFor(Clock::Duration timeout) const {
  auto lock = mu_.Lock();
  mu_.WaitFor(cv_, lock, timeout, [this] { return Reason() != CancelReason::kNone; });
  return Reason();
}

// The reason is checked under the lock Cancel() takes, so a callback is either stored in time to
// be fired or run here at once, on the caller's thread.
DoneRegistration CancelState::OnDone(std::function<void()> callback) {
  {
    std::lock_guard<Mutex> lock(mu_);
    if (Reason() == CancelReason::kNone) {
      const uint64_t id = next_id_++;
      callbacks_.emplace_back(id, std::move(callback));
      return DoneRegistration(shared_from_this(), id);
    }
  }
  callback();
  return {};
}

// On return the callback is no longer running on another thread, so what it uses may then be
// destroyed. The wait lasts until the whole batch has run, not just this callback.
void CancelState::Unregister(uint64_t id) {
  auto lock = mu_.Lock();
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(),
                         [id](const auto& entry) { return entry.first == id; });
  if (it != callbacks_.end()) {
    callbacks_.erase(it);
    return;
  }
  // Already taken by Cancel(): it may be running right now on another thread.
  if (firing_thread_ == std::this_thread::get_id()) return;
  mu_.Wait(cv_, lock, [this] { return firing_thread_ == std::thread::id(); });
}

void CancelState::AddChild(const std::shared_ptr<CancelState>& child) {
  {
    std::lock_guard<Mutex> lock(mu_);
    if (Reason() == CancelReason::kNone) {
      // Clearing out expired children on each add keeps a long-lived parent's list from growing
      // with every child it ever had.
      children_.erase(
          std::remove_if(children_.begin(), children_.end(),
                         [](const std::weak_ptr<CancelState>& w) { return w.expired(); }),
          children_.end());
      children_.push_back(child);
      return;
    }
  }
  // Called after the lock is released, because it runs the child's callbacks.
  child->Cancel(Reason());
}

CallContext CallContext::Background(const Clock& clock) {
  auto call = std::make_shared<CallData>();
  call->clock = &clock;
  return CallContext(std::move(call), std::make_shared<CancelState>(clock), std::nullopt);
}

// Starts from new call data and a new cancel state, so neither the deadline nor the cancellation
// of this context carries over; the annotations do.
CallContext CallContext::Detached(std::optional<TimePoint> deadline) const {
  CallContext detached = Background(GetClock());
  if (deadline) detached = std::move(detached).WithDeadline(*deadline);
  detached.annotations_ = annotations_;
  return detached;
}

CallContext CallContext::ForCall(std::string method, std::string peer, Metadata metadata,
                                 std::optional<TimePoint> deadline,
                                 std::shared_ptr<CancelState> cancel,
                                 std::weak_ptr<ServerCall> server_call, const Clock& clock) {
  auto call = std::make_shared<const CallData>(CallData{
      std::move(method), std::move(peer), std::move(metadata), std::move(server_call), &clock});
  if (cancel == nullptr) cancel = std::make_shared<CancelState>(clock);
  return CallContext(std::move(call), std::move(cancel), deadline);
}

CallContext CallContext::WithDeadline(TimePoint deadline) const& {
  return CallContext(*this).WithDeadline(deadline);
}

// A deadline can only be brought forward: with one 10 s away, asking for 30 s changes nothing and
// asking for 5 s takes effect.
CallContext CallContext::WithDeadline(TimePoint deadline) && {
  if (!deadline_ || deadline < *deadline_) deadline_ = deadline;
  return std::move(*this);
}

// Cancelling the child leaves this context alone, while cancelling this one reaches the child, at
// once if it has already happened.
CallContext CallContext::WithCancel() const {
  CallContext child(call_, std::make_shared<CancelState>(GetClock(), cancel_), deadline_);
  child.annotations_ = annotations_;
  cancel_->AddChild(child.cancel_);
  return child;
}

std::optional<CallContext::Duration> CallContext::Remaining() const {
  if (!deadline_) return std::nullopt;
  const TimePoint now = GetClock().Now();
  return *deadline_ > now ? *deadline_ - now : Duration::zero();
}

// What counts is when the call ended, not when this is asked. With a deadline at 5 s, a cancel at
// 3 s stays kCancelled even if read at 9 s, but a cancel at 6 s reads as kDeadlineExceeded.
CancelReason CallContext::Reason() const {
  const CancelReason reason = cancel_->Reason();
  if (deadline_) {
    const TimePoint ended =
        reason == CancelReason::kNone ? GetClock().Now() : cancel_->CancelledAt();
    if (ended >= *deadline_) return CancelReason::kDeadlineExceeded;
  }
  return reason;
}

Error CallContext::Err() const {
  switch (Reason()) {
    case CancelReason::kNone:
      return {};
    case CancelReason::kCancelled:
      return ErrCanceled();
    case CancelReason::kDeadlineExceeded:
      return ErrDeadlineExceeded();
  }
  return {};
}

CancelReason CallContext::WaitFor(Duration timeout) const {
  // Nothing wakes the waiter when the deadline passes, so the wait is cut to the time left: 2 s
  // left and a timeout of 10 s waits 2 s.
  if (auto left = Remaining(); left && *left < timeout) timeout = *left;
  if (Reason() == CancelReason::kNone) cancel_->WaitFor(timeout);
  return Reason();
}

bool CallContext::AnswerEarly(const Error& error) const {
  // The shared pointer keeps the call alive while it is answered; with no call to hold, the result
  // is false.
  std::shared_ptr<ServerCall> call = HoldCall();
  return call != nullptr && call->AnswerNow(error);
}

std::vector<std::string> CallContext::MetadataValues(const std::string& key) const {
  std::vector<std::string> values;
  auto [first, last] = call_->metadata.equal_range(key);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

}  // namespace framework
