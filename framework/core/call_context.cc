#include "framework/core/call_context.h"

#include <algorithm>

namespace framework {

namespace {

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

bool SpanIdentity::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanIdentity::TraceIdHex() const { return Hex(trace_id); }
std::string SpanIdentity::SpanIdHex() const { return Hex(span_id); }

CancelState::CancelState(std::shared_ptr<CancelState> parent) : parent_(std::move(parent)) {}

CancelState::~CancelState() = default;

void CancelState::Cancel(CancelReason reason) {
  std::vector<std::weak_ptr<CancelState>> children;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reason_ != CancelReason::kNone || reason == CancelReason::kNone) return;
    reason_ = reason;
    children.swap(children_);
  }
  cv_.notify_all();
  // Children are cancelled one at a time, after our own lock is released.
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->Cancel(reason);
  }
}

CancelReason CancelState::Reason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reason_;
}

CancelReason CancelState::WaitUntil(std::chrono::steady_clock::time_point until) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, until, [this] { return reason_ != CancelReason::kNone; });
  return reason_;
}

void CancelState::AddChild(const std::shared_ptr<CancelState>& child) {
  CancelReason inherited;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inherited = reason_;
    if (inherited == CancelReason::kNone) {
      RemoveExpiredChildren();
      children_.push_back(child);
    }
  }
  if (inherited != CancelReason::kNone) child->Cancel(inherited);
}

void CancelState::RemoveExpiredChildren() {
  children_.erase(std::remove_if(children_.begin(), children_.end(),
                                 [](const std::weak_ptr<CancelState>& w) { return w.expired(); }),
                  children_.end());
}

CallContext CallContext::Background() {
  return CallContext(std::make_shared<const CallData>(), std::make_shared<CancelState>(),
                     std::nullopt);
}

CallContext CallContext::ForCall(std::string method, std::string peer, Metadata metadata,
                                 std::optional<Clock::time_point> deadline,
                                 std::shared_ptr<CancelState> cancel) {
  auto call = std::make_shared<const CallData>(
      CallData{std::move(method), std::move(peer), std::move(metadata)});
  if (cancel == nullptr) cancel = std::make_shared<CancelState>();
  return CallContext(std::move(call), std::move(cancel), deadline);
}

CallContext CallContext::WithDeadline(Clock::time_point deadline) const {
  CallContext child = *this;
  if (!deadline_ || deadline < *deadline_) child.deadline_ = deadline;
  return child;
}

CallContext CallContext::WithCancel() const {
  CallContext child = *this;
  child.cancel_ = std::make_shared<CancelState>(cancel_);
  cancel_->AddChild(child.cancel_);
  return child;
}

std::optional<CallContext::Clock::duration> CallContext::Remaining() const {
  if (!deadline_) return std::nullopt;
  return std::max(Clock::duration::zero(), *deadline_ - Clock::now());
}

CancelReason CallContext::Reason() const {
  CancelReason reason = cancel_->Reason();
  if (reason != CancelReason::kNone) return reason;
  if (deadline_ && Clock::now() >= *deadline_) return CancelReason::kDeadlineExceeded;
  return CancelReason::kNone;
}

CancelReason CallContext::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  cancel_->WaitUntil(until);
  return Reason();
}

std::vector<std::string> CallContext::MetadataValues(const std::string& key) const {
  std::vector<std::string> values;
  auto [first, last] = call_->metadata.equal_range(key);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

}  // namespace framework
