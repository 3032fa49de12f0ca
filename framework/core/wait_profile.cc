/*
 * Collects lock and condition waits into per-stack totals and writes them out as profiles. A
 * WaitRecord takes the stack and start time before a thread blocks; its Finish adds the measured
 * delay to the mutex profile, the block profile or both, according to its recorder bits. Each
 * profile owns a table of atomics that waiters update without a lock, while Start clears it and
 * turns its bit on, and Stop turns the bit off before reading the samples.
 */
#include "framework/core/wait_profile.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/core/pprof_writer.h"
#include "framework/core/profiles.h"

namespace framework::profiles {

std::atomic<unsigned> internal::wait_recorders{0};

namespace {

constexpr size_t kSlots = 1024;
constexpr size_t kMaxDepth = 64;

// Folds the frames in order into one number. The table compares only this key, not the frames.
// Setting the lowest bit keeps it from being 0: a hash of 6 becomes 7.
uint64_t StackKey(const CallStack& stack) {
  uint64_t hash = 1469598103934665603ull;
  for (uintptr_t pc : stack) hash = (hash ^ pc) * 1099511628211ull;
  return hash | 1;  // 0 marks a free slot
}

// Wait totals per stack in open addressing over atomics. The thread that claims a slot for a
// stack writes the frames and then marks the slot ready; readers skip slots not ready yet.
class WaitTable {
 public:
  void Clear() {
    for (Slot& slot : slots_) {
      slot.ready.store(false, std::memory_order_relaxed);
      slot.count.store(0, std::memory_order_relaxed);
      slot.delay_ns.store(0, std::memory_order_relaxed);
      // The key goes last, with release order, so a thread that sees the slot as free through its
      // acquire load also sees the totals zeroed.
      slot.key.store(0, std::memory_order_release);
    }
  }

  void Add(const CallStack& stack, int64_t delay_ns) {
    const uint64_t key = StackKey(stack);
    // Linear probing from the key's home slot, wrapping from 1023 to 0. After 1024 probes without
    // a match or a free slot, the wait is left out.
    for (size_t probe = 0, i = key % kSlots; probe < kSlots; ++probe, i = (i + 1) % kSlots) {
      Slot& slot = slots_[i];
      uint64_t found = slot.key.load(std::memory_order_acquire);
      // When another thread wins the slot, the failed exchange puts that thread's key in `found`.
      // If it is the same stack, the check below still counts this wait here; otherwise probing
      // goes on.
      if (found == 0 && slot.key.compare_exchange_strong(found, key, std::memory_order_acq_rel)) {
        // Only the first 64 frames are kept, though the key covers the whole stack.
        const size_t depth = std::min(stack.size(), kMaxDepth);
        for (size_t f = 0; f < depth; ++f)
          slot.frames[f].store(stack[f], std::memory_order_relaxed);
        slot.depth.store(depth, std::memory_order_relaxed);
        // Pairs with the acquire load in Samples: a reader that sees true also sees the frames and
        // depth stored above.
        slot.ready.store(true, std::memory_order_release);
        found = key;
      }
      if (found == key) {
        slot.count.fetch_add(1, std::memory_order_relaxed);
        slot.delay_ns.fetch_add(delay_ns, std::memory_order_relaxed);
        return;
      }
    }
  }

  std::vector<ProfileSample> Samples() const {
    std::vector<ProfileSample> samples;
    for (const Slot& slot : slots_) {
      if (!slot.ready.load(std::memory_order_acquire)) continue;
      const int64_t count = slot.count.load(std::memory_order_relaxed);
      // A slot can be ready before its first wait has been counted.
      if (count == 0) continue;
      CallStack stack(slot.depth.load(std::memory_order_relaxed));
      for (size_t f = 0; f < stack.size(); ++f) {
        stack[f] = slot.frames[f].load(std::memory_order_relaxed);
      }
      samples.push_back(
          {std::move(stack), {count, slot.delay_ns.load(std::memory_order_relaxed)}, {}});
    }
    return samples;
  }

 private:
  struct Slot {
    std::atomic<uint64_t> key{0};
    std::atomic<bool> ready{false};
    std::atomic<size_t> depth{0};
    std::array<std::atomic<uintptr_t>, kMaxDepth> frames{};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> delay_ns{0};
  };
  std::array<Slot, kSlots> slots_{};
};

// Changes one bit and leaves the other profile's alone: with both on (3), turning the block
// recorder off gives 3 & ~2 = 1.
void SetWaitRecorder(WaitRecorder recorder, bool on) {
  if (on) {
    internal::wait_recorders.fetch_or(recorder, std::memory_order_relaxed);
  } else {
    internal::wait_recorders.fetch_and(~static_cast<unsigned>(recorder), std::memory_order_relaxed);
  }
}

// The waits of one profile. Start and Stop come from the one thread that drives the profiles.
class WaitProfile {
 public:
  explicit WaitProfile(WaitRecorder recorder) : recorder_(recorder) {}

  void Start() {
    // Cleared before the recorder goes on, so that new waits are not wiped and late ones from the
    // last run do not linger.
    table_.Clear();
    start_ = std::chrono::system_clock::now();
    SetWaitRecorder(recorder_, true);
  }

  void Add(const CallStack& stack, int64_t delay_ns) { table_.Add(stack, delay_ns); }

  Error Stop(int fd) {
    SetWaitRecorder(recorder_, false);
    // The value types stand in the order in which Samples fills them: count, then delay.
    ProfileInfo info{{{"contentions", "count"}, {"delay", "nanoseconds"}},
                     start_,
                     std::chrono::system_clock::now() - start_};
    return WriteProfile(fd, info, table_.Samples());
  }

 private:
  const WaitRecorder recorder_;
  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  WaitTable table_;
};

// Made on first use (the tables are large) and never destroyed: threads may still wait while
// the process exits.
WaitProfile& MutexProfile() {
  static WaitProfile* profile = new WaitProfile(kMutexRecorder);
  return *profile;
}

WaitProfile& BlockProfile() {
  static WaitProfile* profile = new WaitProfile(kBlockRecorder);
  return *profile;
}

}  // namespace

WaitRecord::WaitRecord(unsigned recorders, int skip)
    : recorders_(recorders), start_(std::chrono::steady_clock::now()) {
  // The extra frame skipped is this constructor's own.
  stack_ = CaptureStack(skip + 1);
}

void WaitRecord::Finish() {
  // Measured once, so a wait that goes to both profiles has the same delay in each.
  const int64_t delay_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start_)
                               .count();
  if (recorders_ & kMutexRecorder) MutexProfile().Add(stack_, delay_ns);
  if (recorders_ & kBlockRecorder) BlockProfile().Add(stack_, delay_ns);
}

void StartMutexProfile() { MutexProfile().Start(); }
Error StopMutexProfile(int fd) { return MutexProfile().Stop(fd); }
void StartBlockProfile() { BlockProfile().Start(); }
Error StopBlockProfile(int fd) { return BlockProfile().Stop(fd); }

}  // namespace framework::profiles
