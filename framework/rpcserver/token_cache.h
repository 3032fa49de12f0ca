// TokenCache: the tokens of the callers' applications, kept for a while so that a call costs a
// lookup, not a Redis round trip.
//
// An entry lives 5 minutes times a factor drawn uniformly from [0.95, 1.05), so that entries
// fetched together do not all expire together. A miss runs the caller's fetch; concurrent misses
// of one name share that one fetch (run on the thread that missed first) and its outcome. A
// failed fetch caches nothing: every caller sharing it gets its error and the next lookup fetches
// again.
// From Start() a task of its own removes expired entries once a second and, every minute in
// which the cache was asked, writes the stat line
//   "cache(proc) - qpm: 120, hit_ratio: 99.2%, elements: 3, hit: 119, miss: 1"
// and starts counting anew. A lookup answered from the cache, or by a fetch another caller made,
// is a hit; one that ran a fetch, successful or not, is a miss.
// Thread-safety: Take and Size from any number of threads. One lock guards the entries and the
// counters, the fetches in flight have one of their own (SingleFlight); neither is held while a
// fetch runs, nor both at once. The destructor stops the task and waits for it; no Take may run
// then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/core/single_flight.h"

namespace framework::rpcserver {

class TokenCache {
 public:
  struct Options {
    std::string name = "proc";
    Clock::Duration expiry = std::chrono::minutes(5);
    // REQUIRES: outlives the cache.
    const Clock* clock = &SystemClock();
    // Uniform numbers in [0, 1), called under the cache's lock. Empty: a generator of its own.
    std::function<double()> uniform;
    // How often the task removes expired entries and looks at the clock: the resolution of the
    // expiry timer. A test that moves a ManualClock makes it short.
    Clock::Duration clock_check = std::chrono::seconds(1);
  };
  using Fetch = std::function<Result<std::string>()>;

  // Starts the task; fails when its thread cannot be started.
  static Result<std::unique_ptr<TokenCache>> Start(Options options);
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The live entry of `name`, or the value `fetch` gives (then cached). An exception from
  // `fetch` becomes the lookup's error.
  Result<std::string> Take(const std::string& name, const Fetch& fetch);
  // The entries held, expired ones the task has not removed yet included.
  size_t Size();

 private:
  struct Entry {
    std::string value;
    Clock::TimePoint expires;
  };
  explicit TokenCache(Options options);
  // The live entry of `name`, counted as a hit; removes an expired one.
  std::optional<std::string> Cached(const std::string& name);
  // Runs `fetch`, counted as a miss, and caches what it gives.
  Result<std::string> FetchAndKeep(const std::string& name, const Fetch& fetch);
  Result<std::string> RunFetch(const Fetch& fetch);
  void Run(Clock::TimePoint first_report);
  void RemoveExpired();
  void Report();

  const Options options_;
  Mutex mu_;
  std::function<double()> uniform_;
  std::unordered_map<std::string, Entry> entries_;
  int64_t hits_ = 0;
  int64_t misses_ = 0;

  SingleFlight<std::string> fetches_;

  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace framework::rpcserver
