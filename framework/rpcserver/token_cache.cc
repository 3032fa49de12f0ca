/*
 * Keeps fetched tokens by name until they expire, and lets callers who miss the same name share
 * one fetch. Take looks in the map, then goes through fetches_, where FetchAndKeep stores a
 * successful result. A background thread removes expired entries and logs hit statistics. mu_
 * guards the entries, the counters and the stopping flag; the destructor sets that flag, wakes the
 * thread and joins it.
 */
#include "framework/rpcserver/token_cache.h"

#include <algorithm>
#include <exception>
#include <random>
#include <system_error>
#include <utility>

#include "framework/core/thread.h"
#include "framework/logging/logx.h"

namespace framework::rpcserver {
namespace {

constexpr auto kReportInterval = std::chrono::minutes(1);
// Lifetimes are spread over 0.95 to 1.05 of the expiry, 95 to 105 seconds for one of 100, so
// tokens stored together do not all expire together.
constexpr double kMinFactor = 0.95;
constexpr double kFactorSpan = 0.1;

// Copies of the function share one engine, which has no lock of its own; FetchAndKeep calls it
// under mu_.
std::function<double()> OwnGenerator() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

Result<std::unique_ptr<TokenCache>> TokenCache::Start(Options options) {
  std::unique_ptr<TokenCache> cache(new TokenCache(std::move(options)));
  try {
    const Clock::TimePoint first = cache->options_.clock->Now() + kReportInterval;
    // The raw pointer stays valid when the unique_ptr is moved, and the destructor joins the
    // thread before the object goes.
    cache->thread_ = StartThread("token-cache", [raw = cache.get(), first] { raw->Run(first); });
  } catch (const std::system_error& e) {
    return Error::New(std::string("token cache: cannot start its task: ") + e.what());
  }
  return cache;
}

TokenCache::TokenCache(Options options)
    : options_(std::move(options)),
      uniform_(options_.uniform ? options_.uniform : OwnGenerator()) {}

TokenCache::~TokenCache() {
  {
    // Set under the lock, so the thread cannot miss it between testing the flag and going to
    // sleep.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  // There is no thread to join when Start() failed to create one.
  if (thread_.joinable()) thread_.join();
}

Result<std::string> TokenCache::Take(const std::string& name, const Fetch& fetch) {
  if (auto cached = Cached(name)) return *std::move(cached);
  auto outcome = fetches_.Do(name, [&]() -> Result<std::string> {
    // A fetch that ended since the look above has left its entry.
    if (auto cached = Cached(name)) return *std::move(cached);
    return FetchAndKeep(name, fetch);
  });
  // A shared outcome counts as a hit even if the fetch failed.
  if (outcome.shared) {
    std::lock_guard lock(mu_);
    ++hits_;
  }
  return outcome.result;
}

std::optional<std::string> TokenCache::Cached(const std::string& name) {
  std::lock_guard lock(mu_);
  auto found = entries_.find(name);
  if (found == entries_.end()) return std::nullopt;
  // An entry is already expired at the exact instant of its expiry, as in RemoveExpired.
  if (found->second.expires <= options_.clock->Now()) {
    entries_.erase(found);
    return std::nullopt;
  }
  ++hits_;
  return found->second.value;
}

Result<std::string> TokenCache::FetchAndKeep(const std::string& name, const Fetch& fetch) {
  {
    std::lock_guard lock(mu_);
    ++misses_;
  }
  // Runs without mu_, so a slow fetch does not hold up callers of other names. A failure is not
  // stored, and a later Take fetches again.
  Result<std::string> fetched = RunFetch(fetch);
  if (fetched.ok()) {
    std::lock_guard lock(mu_);
    const double factor = kMinFactor + kFactorSpan * uniform_();
    const auto ttl = std::chrono::duration_cast<Clock::Duration>(options_.expiry * factor);
    entries_[name] = Entry{fetched.value(), options_.clock->Now() + ttl};
  }
  return fetched;
}

size_t TokenCache::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<std::string> TokenCache::RunFetch(const Fetch& fetch) {
  try {
    return fetch();
  } catch (const std::exception& e) {
    return Error::New(std::string("token fetch failed: ") + e.what());
  } catch (...) {
    return Error::New("token fetch failed: an unknown exception");
  }
}

void TokenCache::Run(Clock::TimePoint next_report) {
  const Clock& clock = *options_.clock;
  auto lock = mu_.Lock();
  while (!stopping_) {
    mu_.WaitFor(stop_changed_, lock, options_.clock_check, [this] { return stopping_; });
    if (stopping_) break;
    // The calls below lock mu_ themselves.
    lock.unlock();
    RemoveExpired();
    const Clock::TimePoint now = clock.Now();
    if (now >= next_report) {
      Report();
      // Keeps a steady beat: a report due at 10:00:00 but made at 10:00:05 is followed by one due
      // at 10:01:00. If the thread wakes at 10:05:30 instead, the next is due at 10:06:30.
      next_report += kReportInterval;
      // Minutes missed while the process was suspended are not made up for.
      if (next_report <= now) next_report = now + kReportInterval;
    }
    lock.lock();
  }
}

void TokenCache::RemoveExpired() {
  std::lock_guard lock(mu_);
  const Clock::TimePoint now = options_.clock->Now();
  std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
}

void TokenCache::Report() {
  try {
    int64_t hits = 0;
    int64_t misses = 0;
    size_t elements = 0;
    {
      std::lock_guard lock(mu_);
      // Read and reset under one lock, so no hit or miss is lost or counted in two reports.
      hits = std::exchange(hits_, 0);
      misses = std::exchange(misses_, 0);
      elements = entries_.size();
    }
    const int64_t total = hits + misses;
    // An idle interval logs nothing, which also keeps the ratio from dividing by zero.
    if (total == 0) return;
    // With 30 hits and 10 misses this logs qpm 40 and a hit ratio of 75.0%.
    logging::logx::Statf("cache(%s) - qpm: %d, hit_ratio: %.1f%%, elements: %d, hit: %d, miss: %d",
                         options_.name, total,
                         100.0 * static_cast<double>(hits) / static_cast<double>(total), elements,
                         hits, misses);
  } catch (const std::exception& e) {
    logging::logx::ErrorStack("token cache statistics: ", e.what());
  } catch (...) {
    logging::logx::ErrorStack("token cache statistics: an unknown exception");
  }
}

}  // namespace framework::rpcserver
