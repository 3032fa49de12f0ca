// The load mode of actionctl: AddActionLog calls at a fixed rate or with a fixed number in
// flight, for a set time, through whatever channel the caller's source gives for each call.
//
// Each call adds a fresh entry whose id is the run's prefix and the call's number. A call counts
// as acknowledged when it answers OK: its id then goes to the ledger, one per line, so that a
// check afterwards can find every acknowledged entry in the table. At a fixed rate the calls are
// started on schedule whatever the answers do (open loop); a call that would exceed the in-flight
// cap is not started and counted as skipped. The report holds calls/s, latency percentiles of
// the acknowledged calls, the failures by status code (with the first message of each), and per
// second the calls each instance acknowledged (the instance is the peer address the call went
// to).
// Thread-safety: RunLoad() blocks its caller; the source is called from gRPC's callback threads
// and the pacing thread at once.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/error.h"

namespace actionctl {

// The channel for the next call.
using ChannelSource = std::function<framework::Result<std::shared_ptr<grpc::Channel>>()>;

struct LoadOptions {
  double rate = 0;     // calls started per second; 0: keep `in_flight` calls going instead
  int in_flight = 16;  // with rate 0: calls kept in flight; with a rate: the cap
  std::chrono::milliseconds duration{10000};
  std::chrono::milliseconds call_timeout{3000};
  std::string id_prefix;  // ids are <id_prefix>-<number>
  std::string ip;         // the entries' ip field
};

struct LoadReport {
  struct Failure {
    int64_t count = 0;
    std::string first_message;
  };
  double seconds = 0;  // from the first call started to the last answered
  int64_t started = 0;
  int64_t acknowledged = 0;
  int64_t skipped = 0;  // not started: the in-flight cap was reached
  uint64_t p50_micros = 0;
  uint64_t p99_micros = 0;
  std::map<std::string, Failure> failures;  // by status code name ("UNAVAILABLE", ...)
  std::vector<std::string> ledger;          // acknowledged ids, in the order of their answers
  // Per second since the start, the calls each instance acknowledged and the calls that failed.
  std::vector<std::map<std::string, int64_t>> per_second;
  std::vector<int64_t> failed_per_second;
};

// Runs the load; fails only when the options cannot be run (no positive duration, ...).
framework::Result<LoadReport> RunLoad(const LoadOptions& options, const ChannelSource& source);

// The summary lines: "calls=... acknowledged=... calls_per_sec=... p50_ms=... p99_ms=..." and one
// line per failing code.
void PrintSummary(const LoadReport& report, std::FILE* out);
// Per second and instance: a header "second <instance>... failed" and one row per second.
void PrintSeries(const LoadReport& report, std::FILE* out);

// The status code's name as gRPC spells it ("DEADLINE_EXCEEDED").
std::string CodeName(int code);

}  // namespace actionctl
