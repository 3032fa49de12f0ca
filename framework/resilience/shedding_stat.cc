#include "framework/resilience/shedding_stat.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "framework/core/thread.h"
#include "framework/logging/logx.h"

namespace framework::resilience {
namespace {

constexpr auto kReportInterval = std::chrono::minutes(1);

}  // namespace

Result<std::unique_ptr<SheddingStat>> SheddingStat::Start(Options options) {
  std::unique_ptr<SheddingStat> stat(new SheddingStat(std::move(options)));
  try {
    // The first minute starts now, not when the thread gets to run.
    const Clock::TimePoint first = stat->options_.clock->Now() + kReportInterval;
    stat->thread_ = StartThread("shedding-stat", [raw = stat.get(), first] { raw->Run(first); });
  } catch (const std::system_error& e) {
    return Error::New(std::string("shedding statistics: cannot start its task: ") + e.what());
  }
  return stat;
}

SheddingStat::SheddingStat(Options options) : options_(std::move(options)) {}

SheddingStat::~SheddingStat() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SheddingStat::Run(Clock::TimePoint next) {
  const Clock& clock = *options_.clock;
  auto lock = mu_.Lock();
  while (!stopping_) {
    const Clock::TimePoint now = clock.Now();
    if (now < next) {
      mu_.WaitFor(stop_changed_, lock, std::min(next - now, options_.clock_check),
                  [this] { return stopping_; });
      continue;
    }
    lock.unlock();
    Report();
    lock.lock();
    next += kReportInterval;
    // Minutes missed while the process was suspended are not made up for.
    if (next <= now) next = now + kReportInterval;
  }
}

void SheddingStat::Report() {
  try {
    const int64_t total = total_.exchange(0);
    const int64_t pass = pass_.exchange(0);
    const int64_t drop = drop_.exchange(0);
    const int64_t cpu = options_.cpu_usage ? options_.cpu_usage() : 0;
    if (drop > 0) {
      logging::logx::Statf("(%s) shedding_stat_drop [1m], cpu: %d, total: %d, pass: %d, drop: %d",
                           options_.name, cpu, total, pass, drop);
    } else {
      logging::logx::Statf("(%s) shedding_stat [1m], cpu: %d, total: %d, pass: %d, drop: %d",
                           options_.name, cpu, total, pass, drop);
    }
  } catch (const std::exception& e) {
    logging::logx::ErrorStack("shedding statistics: ", e.what());
  } catch (...) {
    logging::logx::ErrorStack("shedding statistics: an unknown exception");
  }
}

}  // namespace framework::resilience
