// Breaker: refuses a share of the calls to something whose recent calls have failed, so that a
// failing dependency or method is not hammered while it recovers.
//
// A breaker remembers the outcomes of the last 10 seconds of calls (40 buckets of 250 ms: 1 for a
// success, 0 for a failure). Each call is refused with the probability
//   max(0, ((total - 5) - 1.5 * successes) / (total + 1)),
// so 5 or fewer calls are never refused, and calls flow freely while at least two in three
// succeed. A refused call does not enter the window, so the breaker recovers as failures age out.
// A refusal is ErrBreakerOpen() and sends an alert naming the breaker with its latest five
// failure reasons.
//
// Use: Allow() before the call; when it admits, run the call and Finish() the admission with the
// outcome. An admission that is destroyed unfinished (the call ended by an exception) counts as a
// failure. Do() wraps the three steps for calls that give an Error.
//
// Figures() tells an operator what the breaker does now: the share of calls it would refuse, its
// refusals in the window's 10 seconds and since it was made.
//
// Thread-safety: any number of threads may use one breaker at once. Admission reads the window
// under its shared lock; the outcome is a separate, exclusive add. The random source and the list
// of failure reasons each have a lock of their own; no two are held together, and none while the
// call or the alert hook runs. Allow() and a successful Finish() allocate nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/resilience/rolling_window.h"

namespace framework::resilience {

// "circuit breaker is open": the error of a refused call, one process-wide value; compare with
// Is().
const Error& ErrBreakerOpen();

// What a breaker draws on. Every breaker of a registry gets a copy.
struct BreakerOptions {
  // The breaker's time. REQUIRES: outlives the breaker.
  const Clock* clock = &SystemClock();
  // Uniform numbers in [0, 1). Called under the breaker's own lock; a function whose state is
  // shared by several breakers must itself be safe to call from several threads. Empty: each
  // breaker has a generator of its own, seeded at random.
  std::function<double()> uniform;
  // The process's alert report, given the alert text. Called on the calling thread with no lock
  // held, once per refusal; it must return quickly (it is expected to rate-limit itself).
  // Empty: no alerts.
  std::function<void(std::string_view)> alert;
};

class Breaker {
 public:
  // What the breaker does now, for the operations page.
  struct Figures {
    double refusal_ratio = 0;     // the share of calls refused now: 0 while closed
    int64_t recent_refusals = 0;  // in the last 10 seconds
    int64_t refusals = 0;         // since the breaker was made
  };

  // A decision of Allow(). Move-only; finishing is idempotent.
  class Admission {
   public:
    Admission(Admission&& other) noexcept;
    Admission& operator=(Admission&&) = delete;
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission();

    // True when the call may run.
    bool ok() const { return breaker_ != nullptr; }
    // ErrBreakerOpen() when refused; empty when admitted.
    const Error& error() const { return error_; }

    // Records the call's outcome: a failure when `failed`, keeping `outcome`'s text (when there
    // is one) among the latest reasons; a success otherwise. An `outcome` that is itself
    // ErrBreakerOpen() (a refusal by a breaker further in) also sends this breaker's alert.
    // Does nothing for a refused admission or after the first Finish().
    void Finish(const Error& outcome, bool failed);

   private:
    friend class Breaker;
    explicit Admission(Breaker* breaker) : breaker_(breaker) {}
    explicit Admission(Error refusal) : error_(std::move(refusal)) {}

    Breaker* breaker_ = nullptr;
    Error error_;
  };

  // A breaker named with 8 random characters (a-z, A-Z, 0-9), for a user that keeps its own.
  explicit Breaker(BreakerOptions options = {});
  // A breaker with `name` (the full method name of the calls it guards); an empty name is
  // replaced by a random one.
  Breaker(std::string name, BreakerOptions options);
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  const std::string& Name() const { return name_; }

  // Decides whether one call may run. A refusal is already alerted.
  Admission Allow();

  Figures Snapshot() const;

  // Runs `call` (giving an Error) when admitted and records its outcome, failed when
  // `failed(outcome)` says so; returns the call's error unchanged, or ErrBreakerOpen() without
  // running it. An exception from `call` is recorded as a failure and goes on.
  template <typename Call, typename FailureTest>
  Error Do(Call&& call, FailureTest&& failed) {
    Admission admission = Allow();
    if (!admission.ok()) return admission.error();
    Error outcome = std::forward<Call>(call)();
    admission.Finish(outcome, std::forward<FailureTest>(failed)(outcome));
    return outcome;
  }
  // As above, with every error a failure.
  template <typename Call>
  Error Do(Call&& call) {
    return Do(std::forward<Call>(call), [](const Error& outcome) { return !outcome.ok(); });
  }

 private:
  static constexpr size_t kReasons = 5;

  double RefusalRatio() const;
  void Record(const Error& outcome, bool failed);
  void AddReason(const Error& outcome);
  void SendAlert();

  const Clock& clock_;
  std::function<void(std::string_view)> alert_;
  Mutex uniform_mu_;
  std::function<double()> uniform_;
  std::string name_;
  RollingWindow window_;
  RollingWindow refused_;
  std::atomic<int64_t> refusals_{0};

  Mutex reasons_mu_;
  std::array<std::string, kReasons> reasons_;
  size_t next_reason_ = 0;
  size_t reason_count_ = 0;
};

}  // namespace framework::resilience
