// Open-loop load: calls started on a fixed schedule whatever the answers, each with a deadline of
// its own, and how they ended counted per second of the schedule.
//
// Call i is due at i / rate seconds after the start. One thread starts every due call each
// millisecond (so calls go out in batches at most 1 ms apart) and records how late the latest
// start was against its due time; completion threads, one per queue, take the answers. A client
// that cannot keep up starts calls late and the schedule takes longer: the figures are then per
// second of the time it took, so that they show the rate really offered. A call counts in the
// second in which it was started, as one of:
//   ok        answered OK within its deadline (goodput); its latency enters that second's figures
//   shed      refused by the server's load shedding ("service overloaded") or for want of
//             handler threads or of exchanges with the remote log service (RESOURCE_EXHAUSTED)
//   breaker   refused by an open circuit breaker ("circuit breaker is open")
//   deadline  DEADLINE_EXCEEDED, or OK later than its deadline
//   other     any other error
// The summary covers the time after the warm-up until the last call was started; the series file,
// when asked for, has one line per second of the whole run (warm-up included).
//
// Thread-safety: RunOpenLoop() is called from one thread and returns once every call has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

namespace bench {

// Which calls the schedule makes. kMixed, in every ten calls: four adds, two updates (of the add
// made 64 adds earlier), two lookups by address (of the add made 16 adds earlier), one Ping and
// one health check.
enum class CallMix { kPing, kAdd, kMixed };

struct OpenLoopOptions {
  double rate = 1000;  // calls per second
  double warmup_s = 0;
  double duration_s = 10;
  std::chrono::milliseconds deadline{2000};
  CallMix mix = CallMix::kPing;
  int threads = 1;  // completion queues, each with its thread
  std::vector<std::pair<std::string, std::string>> metadata;  // sent with every call
  std::string series_path;                                    // empty: no series file
};

enum class Outcome { kOk, kShed, kBreaker, kDeadline, kOther };

// How a call that answered `status` after `latency` ended, given its `deadline`.
Outcome Classify(const grpc::Status& status, std::chrono::microseconds latency,
                 std::chrono::microseconds deadline);

// Runs the schedule over `channels` (calls spread over them in turn), prints the summary line
//   offered=N seconds=S offered_per_sec=R goodput_per_sec=G ok=.. shed=.. breaker=.. deadline=..
//   other=.. p50_us=.. p99_us=.. max_start_lag_us=.. total_calls=.. client_cpu_s=..
// and writes the series file. Returns 0, or 1 when no call succeeded in the measured window or
// the series file could not be written.
int RunOpenLoop(const OpenLoopOptions& options,
                const std::vector<std::shared_ptr<grpc::Channel>>& channels);

}  // namespace bench
