#include "framework/core/wait_profile.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/core/pprof_writer.h"
#include "framework/core/profiles.h"
#include "framework/core/trace.h"

namespace framework::profiles {

std::atomic<unsigned> internal::wait_recorders{0};

namespace {

struct StackHash {
  size_t operator()(const CallStack& stack) const {
    size_t hash = stack.size();
    for (uintptr_t pc : stack) hash = hash * 1000003 ^ std::hash<uintptr_t>{}(pc);
    return hash;
  }
};

// The waits of one profile, summed per stack. Its lock is taken by waiters that may hold a
// framework::Mutex; nothing else is locked or called under it.
class WaitProfile {
 public:
  explicit WaitProfile(WaitRecorder recorder)
      : recorder_(recorder), start_(std::chrono::system_clock::now()) {}

  void Start() {
    {
      std::lock_guard lock(mu_);
      totals_.clear();
    }
    start_ = std::chrono::system_clock::now();
    SetWaitRecorder(recorder_, true);
  }

  void Add(const CallStack& stack, int64_t delay_ns) {
    std::lock_guard lock(mu_);
    Totals& totals = totals_[stack];
    ++totals.count;
    totals.delay_ns += delay_ns;
  }

  Error Stop(int fd) {
    SetWaitRecorder(recorder_, false);
    std::unordered_map<CallStack, Totals, StackHash> totals;
    {
      std::lock_guard lock(mu_);
      totals.swap(totals_);
    }
    std::vector<ProfileSample> samples;
    samples.reserve(totals.size());
    for (auto& [stack, sum] : totals) samples.push_back({stack, {sum.count, sum.delay_ns}, {}});
    ProfileInfo info{{{"contentions", "count"}, {"delay", "nanoseconds"}},
                     start_,
                     std::chrono::system_clock::now() - start_};
    return WriteProfile(fd, info, samples);
  }

 private:
  struct Totals {
    int64_t count = 0;
    int64_t delay_ns = 0;
  };

  const WaitRecorder recorder_;
  std::chrono::system_clock::time_point start_;  // the profiling switch's own
  std::mutex mu_;
  std::unordered_map<CallStack, Totals, StackHash> totals_;
};

// Never destroyed: threads may still wait while the process exits.
WaitProfile& MutexProfile() {
  static WaitProfile* profile = new WaitProfile(kMutexRecorder);
  return *profile;
}

WaitProfile& BlockProfile() {
  static WaitProfile* profile = new WaitProfile(kBlockRecorder);
  return *profile;
}

}  // namespace

void SetWaitRecorder(WaitRecorder recorder, bool on) {
  if (on) {
    internal::wait_recorders.fetch_or(recorder, std::memory_order_relaxed);
  } else {
    internal::wait_recorders.fetch_and(~static_cast<unsigned>(recorder), std::memory_order_relaxed);
  }
}

WaitRecord::WaitRecord(unsigned recorders, int skip)
    : recorders_(recorders), start_(std::chrono::steady_clock::now()) {
  if (recorders_ & (kMutexRecorder | kBlockRecorder)) stack_ = CaptureStack(skip + 1);
}

void WaitRecord::Finish() {
  const auto end = std::chrono::steady_clock::now();
  const int64_t delay_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - start_).count();
  if (recorders_ & kMutexRecorder) MutexProfile().Add(stack_, delay_ns);
  if (recorders_ & kBlockRecorder) BlockProfile().Add(stack_, delay_ns);
  if (recorders_ & kTraceRecorder) RecordSpan("mutex wait", "lock", start_, end);
}

void StartMutexProfile() { MutexProfile().Start(); }
Error StopMutexProfile(int fd) { return MutexProfile().Stop(fd); }
void StartBlockProfile() { BlockProfile().Start(); }
Error StopBlockProfile(int fd) { return BlockProfile().Stop(fd); }

}  // namespace framework::profiles
