// CallContext: what one call carries through every layer of the service.
//
// It holds the call's deadline, its cancellation (with the reason), the caller's metadata, the
// peer address and full method name, the current span and baggage, extra fields for log lines,
// and, for a call the server is serving, the way to answer it before its handler returns.
// Blocking operations take a CallContext and return early when it ends: a wait in a poll() loop
// registers OnDone() to be woken (through an eventfd, say) and bounds its timeout by Remaining().
//
// A CallContext is a small value: copying it, or deriving a child with a tighter deadline or its
// own cancellation, shares the call-wide data. Cancelling a context cancels every child derived
// from it, never its parent. Time comes from the Clock given at creation (SystemClock() unless a
// test gives a ManualClock).
// Thread-safety: Done(), Reason(), Err(), Wait*(), OnDone(), AnswerEarly() and Cancel() may be
// called from any thread at once. The setters (SetSpan, AddLogField, ExchangeAnnotations, ...)
// change only this copy and are not synchronised.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"

namespace framework {

namespace telemetry {
class Span;  // Defined by the tracing unit; the context only carries it.
}

enum class CancelReason {
  kNone,
  kCancelled,         // the caller went away or the server gave up on the call
  kDeadlineExceeded,  // the call's time ran out
};

// The two errors a context ends with, process-wide values compared with Error::Is(). Neither
// carries a gRPC status code.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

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

class CancelState;

// Keeps an OnDone() callback registered; destroying it (or Reset()) unregisters the callback and,
// when the callback is running on another thread at that moment, waits for it to return.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::shared_ptr<CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& other) noexcept { *this = std::move(other); }
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  ~DoneRegistration() { Reset(); }

  void Reset();

 private:
  std::shared_ptr<CancelState> state_;
  uint64_t id_ = 0;
};

// Cancellation shared by a context and its copies; children link to their parent's.
class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  explicit CancelState(const Clock& clock = SystemClock(),
                       std::shared_ptr<CancelState> parent = nullptr);
  ~CancelState();
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;

  // First reason wins; later calls change nothing. Runs the OnDone callbacks on this thread,
  // after every lock is released, then cancels the children.
  void Cancel(CancelReason reason);
  CancelReason Reason() const { return reason_.load(std::memory_order_acquire); }
  // When the first Cancel() happened, by the state's clock. REQUIRES: Reason() != kNone.
  Clock::TimePoint CancelledAt() const;
  // Blocks until cancelled or `timeout` of real time passes; returns the reason (kNone on
  // timeout).
  CancelReason WaitFor(Clock::Duration timeout) const;
  // Runs `callback` once when this state is cancelled, on the cancelling thread; at once on this
  // thread when it already is. The callback must not throw and must not block for long.
  DoneRegistration OnDone(std::function<void()> callback);

 private:
  friend class CallContext;
  friend class DoneRegistration;

  void AddChild(const std::shared_ptr<CancelState>& child);
  void Unregister(uint64_t id);

  const Clock& clock_;
  std::shared_ptr<CancelState> parent_;
  std::atomic<CancelReason> reason_{CancelReason::kNone};
  std::atomic<Clock::Duration::rep> cancelled_at_{0};
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::weak_ptr<CancelState>> children_;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  uint64_t next_id_ = 1;
  std::thread::id firing_thread_;  // set while the callbacks run
};

// The server's side of a call being served: its state (request, context, the chain it runs), for
// a task that must keep them alive, and the way to answer the caller before the handler returns
// (a time limit). Implemented by the dispatcher.
// Thread-safety: AnswerNow() may be called from any thread, also while the handler runs.
class ServerCall {
 public:
  // Ends the call now with `error` as its status, unless it has been answered already; true when
  // this answer went out. The handler's own result, when it comes, is then dropped.
  virtual bool AnswerNow(const Error& error) = 0;

 protected:
  ~ServerCall() = default;
};

class CallContext {
 public:
  using TimePoint = Clock::TimePoint;
  using Duration = Clock::Duration;
  using Metadata = std::multimap<std::string, std::string>;
  using LogField = std::pair<std::string, std::string>;

  // A context with no deadline that nothing cancels but Cancel(): for background work and tests.
  static CallContext Background(const Clock& clock = SystemClock());

  // The context of one incoming call. `cancel` lets the server cancel it from another thread when
  // the caller goes away (a fresh state is made when it is null); `server_call` is the server's
  // side of the call (see ServerCall).
  static CallContext ForCall(std::string method, std::string peer, Metadata metadata,
                             std::optional<TimePoint> deadline,
                             std::shared_ptr<CancelState> cancel = nullptr,
                             std::weak_ptr<ServerCall> server_call = {},
                             const Clock& clock = SystemClock());

  // A child whose deadline is the earlier of this one's and `deadline`; cancelled with this one.
  // On a context about to be dropped (a child just derived) the child takes its place.
  CallContext WithDeadline(TimePoint deadline) const&;
  CallContext WithDeadline(TimePoint deadline) &&;
  CallContext WithTimeout(Duration timeout) const& {
    return WithDeadline(AddSaturating(GetClock().Now(), timeout));
  }
  CallContext WithTimeout(Duration timeout) && {
    return std::move(*this).WithDeadline(AddSaturating(GetClock().Now(), timeout));
  }
  // A child with its own cancellation; cancelling it leaves this context running.
  CallContext WithCancel() const;
  // A context with this one's clock and annotations, `deadline` (none when nullopt) and nothing of
  // its call or its cancellation: for work that serves several calls at once, which the end of
  // any one of them must not cut short.
  CallContext Detached(std::optional<TimePoint> deadline) const;

  const Clock& GetClock() const { return *call_->clock; }
  const std::optional<TimePoint>& Deadline() const { return deadline_; }
  // Time left before the deadline (zero when passed); nullopt without a deadline.
  std::optional<Duration> Remaining() const;

  // Cancels this context and its children with `reason`.
  void Cancel(CancelReason reason = CancelReason::kCancelled) const { cancel_->Cancel(reason); }
  // Why the context ended, or kNone while it runs. When the deadline passed before any
  // cancellation, the reason is kDeadlineExceeded, whoever cancelled later.
  CancelReason Reason() const;
  bool Done() const { return Reason() != CancelReason::kNone; }
  // ErrCanceled() or ErrDeadlineExceeded() once the context has ended; empty while it runs.
  Error Err() const;
  // Blocks until the context ends or `timeout` passes; returns Reason().
  CancelReason WaitFor(Duration timeout) const;
  // Runs `callback` once this context is cancelled (not when its deadline merely passes: bound
  // the wait by Remaining() for that). See CancelState::OnDone.
  DoneRegistration OnDone(std::function<void()> callback) const {
    return cancel_->OnDone(std::move(callback));
  }
  // Answers the call being served with `error` now (see ServerCall); false for a context that
  // belongs to no served call, or when the call was answered already.
  bool AnswerEarly(const Error& error) const;
  // The state of the call being served, for a task that uses its request or context after the
  // call may have been answered; null when the context belongs to no served call or the call is
  // gone.
  std::shared_ptr<ServerCall> HoldCall() const { return call_->server_call.lock(); }

  const std::string& Method() const { return call_->method; }
  const std::string& Peer() const { return call_->peer; }
  const Metadata& IncomingMetadata() const { return call_->metadata; }
  // Values of one metadata key, in arrival order.
  std::vector<std::string> MetadataValues(const std::string& key) const;

  const std::shared_ptr<telemetry::Span>& Span() const { return annotations_.span; }
  const SpanIdentity& SpanId() const { return annotations_.span_identity; }
  void SetSpan(std::shared_ptr<telemetry::Span> span, const SpanIdentity& identity) {
    annotations_.span = std::move(span);
    annotations_.span_identity = identity;
  }

  const std::map<std::string, std::string>& Baggage() const { return annotations_.baggage; }
  void SetBaggage(std::map<std::string, std::string> baggage) {
    annotations_.baggage = std::move(baggage);
  }

  const std::vector<LogField>& LogFields() const { return annotations_.log_fields; }
  void AddLogField(std::string key, std::string value) {
    annotations_.log_fields.emplace_back(std::move(key), std::move(value));
  }

  // What the setters above change: the part of a context that a layer of the call sets for the
  // layers inside it.
  struct Annotations {
    std::shared_ptr<telemetry::Span> span;
    SpanIdentity span_identity;
    std::map<std::string, std::string> baggage;
    std::vector<LogField> log_fields;
  };
  // Puts `annotations` in place of this context's and gives back the former ones. A layer that
  // annotates the call for the layers inside it and puts the former ones back when they return
  // needs no copy of the context to hand them.
  Annotations ExchangeAnnotations(Annotations annotations) {
    return std::exchange(annotations_, std::move(annotations));
  }

 private:
  struct CallData {
    std::string method;
    std::string peer;
    Metadata metadata;
    std::weak_ptr<ServerCall> server_call;
    const Clock* clock = nullptr;
  };
  CallContext(std::shared_ptr<const CallData> call, std::shared_ptr<CancelState> cancel,
              std::optional<TimePoint> deadline)
      : call_(std::move(call)), cancel_(std::move(cancel)), deadline_(deadline) {}

  std::shared_ptr<const CallData> call_;
  std::shared_ptr<CancelState> cancel_;
  std::optional<TimePoint> deadline_;
  Annotations annotations_;
};

}  // namespace framework
