// CallContext: what one call carries through every layer of the service.
//
// It holds the call's deadline, its cancellation (with the reason), the caller's metadata, the
// peer address and full method name, the current span and baggage, and extra fields for log lines.
// Blocking operations take a CallContext and return early when Done() turns true.
//
// A CallContext is a small value: copying it, or deriving a child with a tighter deadline or its
// own cancellation, shares the call-wide data. Cancelling a context cancels every child derived
// from it, never its parent.
// Thread-safety: Done(), Reason(), Wait*() and Cancel() may be called from any thread at once.
// The setters (SetSpan, AddLogField, ...) change only this copy and are not synchronised.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace framework {

namespace telemetry {
class Span;  // Defined by the tracing unit; the context only carries it.
}

enum class CancelReason {
  kNone,
  kCancelled,         // the caller went away or the server gave up on the call
  kDeadlineExceeded,  // the call's time ran out
};

// Identity of the current span, enough for log lines and propagation.
struct SpanIdentity {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t flags = 0;

  // Valid when neither identifier is all zero.
  bool IsValid() const;
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;
};

// Cancellation shared by a context and its copies; children link to their parent's.
class CancelState {
 public:
  explicit CancelState(std::shared_ptr<CancelState> parent = nullptr);
  ~CancelState();
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  // First reason wins; later calls change nothing.
  void Cancel(CancelReason reason);
  CancelReason Reason() const;
  // Blocks until cancelled or `until`; returns the reason (kNone on timeout).
  CancelReason WaitUntil(std::chrono::steady_clock::time_point until) const;

 private:
  void AddChild(const std::shared_ptr<CancelState>& child);
  void RemoveExpiredChildren();

  std::shared_ptr<CancelState> parent_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  CancelReason reason_ = CancelReason::kNone;
  std::vector<std::weak_ptr<CancelState>> children_;

  friend class CallContext;
};

class CallContext {
 public:
  using Clock = std::chrono::steady_clock;
  using Metadata = std::multimap<std::string, std::string>;
  using LogField = std::pair<std::string, std::string>;

  // A context with no deadline that nothing cancels but Cancel(): for background work and tests.
  static CallContext Background();

  // The context of one incoming call. `cancel` lets the server cancel it from another thread when
  // the caller goes away; a fresh state is made when it is null.
  static CallContext ForCall(std::string method, std::string peer, Metadata metadata,
                             std::optional<Clock::time_point> deadline,
                             std::shared_ptr<CancelState> cancel = nullptr);

  // A child whose deadline is the earlier of this one's and `deadline`; cancelled with this one.
  CallContext WithDeadline(Clock::time_point deadline) const;
  CallContext WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }
  // A child with its own cancellation; cancelling it leaves this context running.
  CallContext WithCancel() const;

  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }
  // Time left before the deadline (zero when passed); nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;

  // Cancels this context and its children with `reason`.
  void Cancel(CancelReason reason = CancelReason::kCancelled) const { cancel_->Cancel(reason); }
  // Why the context ended: cancelled, deadline passed, or kNone while it runs.
  CancelReason Reason() const;
  bool Done() const { return Reason() != CancelReason::kNone; }
  // Blocks until the context ends or `timeout` passes; returns Reason().
  CancelReason WaitFor(Clock::duration timeout) const;

  const std::string& Method() const { return call_->method; }
  const std::string& Peer() const { return call_->peer; }
  const Metadata& IncomingMetadata() const { return call_->metadata; }
  // Values of one metadata key, in arrival order.
  std::vector<std::string> MetadataValues(const std::string& key) const;

  const std::shared_ptr<telemetry::Span>& Span() const { return span_; }
  const SpanIdentity& SpanId() const { return span_identity_; }
  void SetSpan(std::shared_ptr<telemetry::Span> span, const SpanIdentity& identity) {
    span_ = std::move(span);
    span_identity_ = identity;
  }

  const std::map<std::string, std::string>& Baggage() const { return baggage_; }
  void SetBaggage(std::map<std::string, std::string> baggage) { baggage_ = std::move(baggage); }

  const std::vector<LogField>& LogFields() const { return log_fields_; }
  void AddLogField(std::string key, std::string value) {
    log_fields_.emplace_back(std::move(key), std::move(value));
  }

 private:
  struct CallData {
    std::string method;
    std::string peer;
    Metadata metadata;
  };
  CallContext(std::shared_ptr<const CallData> call, std::shared_ptr<CancelState> cancel,
              std::optional<Clock::time_point> deadline)
      : call_(std::move(call)), cancel_(std::move(cancel)), deadline_(deadline) {}

  std::shared_ptr<const CallData> call_;
  std::shared_ptr<CancelState> cancel_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<telemetry::Span> span_;
  SpanIdentity span_identity_;
  std::map<std::string, std::string> baggage_;
  std::vector<LogField> log_fields_;
};

}  // namespace framework
