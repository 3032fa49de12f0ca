#include "framework/telemetry/stat_collector.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "framework/core/mutex.h"
#include "framework/core/thread.h"
#include "framework/logging/logx.h"
#include "framework/telemetry/report_writer.h"

namespace framework::telemetry {
namespace logx = logging::logx;

struct StatCollector::State {
  State(std::string name, Options options)
      : clock(*options.clock), period(options.period), pid(getpid()), name(std::move(name)) {}

  // A report's inputs, taken out (or copied) under the lock.
  struct Gathered {
    std::string name;
    std::vector<std::chrono::nanoseconds> durations;
    std::chrono::nanoseconds sum{0};
    int64_t drops = 0;
  };

  Gathered Take() {
    std::lock_guard<Mutex> lock(mu);
    Gathered gathered{name, std::move(durations), std::exchange(sum, {}), std::exchange(drops, 0)};
    durations.clear();
    return gathered;
  }

  Gathered Copy() {
    std::lock_guard<Mutex> lock(mu);
    return {name, durations, sum, drops};
  }

  StatReport Figures(Gathered gathered) const {
    const auto wall =
        std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch());
    return MakeStatReport(std::move(gathered.name), wall.count(), pid, gathered.durations,
                          gathered.sum, gathered.drops);
  }

  void Report() {
    const StatReport report = Figures(Take());
    if (auto writer = InstalledReportWriter()) {
      if (Error error = writer->Write(report)) logx::Error(error);
    }
    logx::Statf("%s", StatLine(report));
  }

  // Called with the lock held; the thread itself starts after it is released.
  bool FirstAddition() { return !std::exchange(started, true); }

  void Launch() {
    std::thread thread = framework::StartThread("stat-report", [this] { Loop(); });
    std::lock_guard<Mutex> lock(mu);
    this->thread = std::move(thread);
  }

  void Loop() {
    while (true) {
      {
        auto lock = mu.Lock();
        if (mu.WaitFor(stop_changed, lock, period, [this] { return stopping; })) return;
      }
      try {
        Report();
      } catch (const std::exception& e) {
        logx::ErrorStack("call statistics report failed: ", e.what());
      }
    }
  }

  void Stop() {
    std::thread joining;
    {
      std::lock_guard<Mutex> lock(mu);
      stopping = true;
      joining = std::move(thread);
    }
    stop_changed.notify_all();
    if (joining.joinable()) joining.join();
  }

  const Clock& clock;
  const std::chrono::nanoseconds period;
  const int pid;

  Mutex mu;
  std::condition_variable stop_changed;
  std::string name;                                 // guarded by mu
  std::vector<std::chrono::nanoseconds> durations;  // guarded by mu
  std::chrono::nanoseconds sum{0};                  // guarded by mu
  int64_t drops = 0;                                // guarded by mu
  bool started = false;                             // guarded by mu
  bool stopping = false;                            // guarded by mu
  std::thread thread;                               // guarded by mu
};

namespace {

// Every live collector of the process, for RunningStatistics().
struct Collectors {
  Mutex mu;
  std::vector<std::weak_ptr<StatCollector::State>> all;
};

Collectors& AllCollectors() {
  static auto* collectors = new Collectors;
  return *collectors;
}

}  // namespace

StatCollector::StatCollector(std::string name, Options options)
    : state_(std::make_shared<State>(std::move(name), options)) {
  options.final_report->Add([weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) state->Report();
  });
  Collectors& collectors = AllCollectors();
  std::lock_guard<Mutex> lock(collectors.mu);
  std::erase_if(collectors.all, [](const auto& weak) { return weak.expired(); });
  collectors.all.push_back(state_);
}

StatCollector::~StatCollector() { state_->Stop(); }

void StatCollector::Add(const Task& task) {
  bool first = false;
  {
    std::lock_guard<Mutex> lock(state_->mu);
    if (task.drop) {
      ++state_->drops;
    } else {
      state_->durations.push_back(task.duration);
      state_->sum += task.duration;
    }
    first = state_->FirstAddition();
  }
  if (first) state_->Launch();
}

void StatCollector::AddDrop() {
  Task drop;
  drop.drop = true;
  Add(drop);
}

void StatCollector::SetName(std::string name) {
  std::lock_guard<Mutex> lock(state_->mu);
  state_->name = std::move(name);
}

void StatCollector::Report() { state_->Report(); }

std::vector<StatReport> RunningStatistics() {
  std::vector<std::shared_ptr<StatCollector::State>> live;
  {
    Collectors& collectors = AllCollectors();
    std::lock_guard<Mutex> lock(collectors.mu);
    for (const auto& weak : collectors.all) {
      if (auto state = weak.lock()) live.push_back(std::move(state));
    }
  }
  std::vector<StatReport> reports;
  for (const auto& state : live) reports.push_back(state->Figures(state->Copy()));
  return reports;
}

}  // namespace framework::telemetry
