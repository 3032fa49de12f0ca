// Log file output against spdlog's asynchronous file logger, in two comparisons:
//   output:   ready-made 200-byte JSON-like lines handed to our rotating file and to spdlog
//   (pattern
//             "%v"): the queue and the writer alone;
//   facility: one info call with the same content through our whole facility (timestamp, caller,
//             JSON encoding, file writer) against spdlog formatting a JSON-like pattern with
//             timestamp and level: what a logging caller pays.
// Both sides run from 1 and then 2 producer threads, in alternating order (ours first in odd
// rounds, spdlog first in even ones) in one process, each run into a fresh file in a temporary
// folder. Reported per run: lines per second from the first line handed over
// until every line has reached the file (write(2) done, no fsync on either side), and the caller's
// time per line (p50, p99, in nanoseconds); then the median over rounds of the ratios ours/spdlog.
//
//   bench_log [--lines N] [--rounds R]     (N lines per producer, default 200000; R default 3)
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <stdlib.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/latency_histogram.h"
#include "framework/config/service_conf.h"
#include "framework/logging/file_writer.h"
#include "framework/logging/logx.h"
#include "framework/logging/rotate_rule.h"
#include "framework/logging/rotating_file.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLineBytes = 200;
// spdlog's default queue of its asynchronous loggers.
constexpr size_t kSpdlogQueue = 8192;

struct RunFigures {
  double lines_per_sec = 0;
  uint64_t p50_ns = 0;
  uint64_t p99_ns = 0;
};

// One line of exactly kLineBytes bytes, line break included, shaped like the service's JSON lines.
std::string MakeLine() {
  constexpr std::string_view head =
      R"({"@timestamp":"2024-03-05T14:07:09.123+08:00","caller":"logic/addlogic.cc:42",)"
      R"("content":"add action log )";
  constexpr std::string_view tail =
      R"(","level":"info","span":"00f067aa0ba902b7","trace":"4bf92f3577b34da6a3ce929d0e0e4736"})"
      "\n";
  static_assert(head.size() + tail.size() < kLineBytes);
  return std::string(head) + std::string(kLineBytes - head.size() - tail.size(), 'x') +
         std::string(tail);
}

// Runs `write_line` `lines` times on each of `producers` threads, timing every call; `drain` runs
// after the producers and returns once everything has reached the file.
RunFigures Measure(int producers, int lines, const std::function<void()>& write_line,
                   const std::function<void()>& drain) {
  std::vector<bench::LatencyHistogram> histograms(producers);
  std::barrier start(producers + 1);
  std::vector<std::thread> threads;
  threads.reserve(producers);
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < lines; ++i) {
        Clock::time_point before = Clock::now();
        write_line();
        histograms[p].Record(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count());
      }
    });
  }
  start.arrive_and_wait();
  Clock::time_point begin = Clock::now();
  for (std::thread& thread : threads) thread.join();
  drain();
  double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (int p = 1; p < producers; ++p) histograms[0].Merge(histograms[p]);
  return RunFigures{static_cast<double>(producers) * lines / seconds, histograms[0].Percentile(0.5),
                    histograms[0].Percentile(0.99)};
}

RunFigures RunOurs(const std::string& path, int producers, int lines, const std::string& line) {
  auto file = framework::logging::RotatingFile::Open(
      path, framework::logging::NewDailyRule(path, 0, false, framework::SystemClock()), false, {});
  if (!file.ok()) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), file.error().Text().c_str());
    std::exit(1);
  }
  framework::logging::RotatingFile& out = *file.value();
  RunFigures figures = Measure(
      producers, lines, [&] { (void)out.Write(line); }, [&] { out.Flush(); });
  (void)out.Close();
  return figures;
}

RunFigures RunSpdlogPattern(const std::string& path, int producers, int lines,
                            std::string_view message, const std::string& pattern) {
  auto pool = std::make_shared<spdlog::details::thread_pool>(kSpdlogQueue, 1);
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                       spdlog::async_overflow_policy::block);
  logger->set_pattern(pattern);
  RunFigures figures = Measure(
      producers, lines, [&] { logger->info(message); },
      [&] {
        // The pool's destructor lets its thread finish the queue; the sink's closes the file.
        logger.reset();
        sink.reset();
        pool.reset();
      });
  return figures;
}

RunFigures RunSpdlog(const std::string& path, int producers, int lines, const std::string& line) {
  // The line as given; spdlog adds the line break.
  return RunSpdlogPattern(path, producers, lines, std::string_view(line.data(), line.size() - 1),
                          "%v");
}

// The content of an info line whose whole JSON line is about kLineBytes long.
std::string FacilityContent() { return "add action log " + std::string(kLineBytes - 150, 'x'); }

RunFigures RunFacility(const std::string& path, int producers, int lines, const std::string&) {
  namespace logging = framework::logging;
  framework::config::LogConf conf;
  conf.Rotation = "daily";
  std::filesystem::path file(path);
  auto writer = logging::NewFileWriter(conf, file.parent_path().string(), {});
  if (!writer.ok()) {
    std::fprintf(stderr, "log files in %s: %s\n", file.parent_path().c_str(),
                 writer.error().Text().c_str());
    std::exit(1);
  }
  logging::logx::SetWriter(std::move(writer).value());
  const std::string content = FacilityContent();
  RunFigures figures = Measure(
      producers, lines, [&] { logging::logx::Info(content); },
      [] { (void)logging::logx::Close(); });
  // Keep only the file the comparison looks at.
  for (const char* name : {"error.log", "severe.log", "slow.log", "stat.log"}) {
    std::filesystem::remove(file.parent_path() / name);
  }
  std::filesystem::rename(file.parent_path() / "access.log", file);
  return figures;
}

RunFigures RunSpdlogFormatted(const std::string& path, int producers, int lines,
                              const std::string&) {
  const std::string content = FacilityContent();
  return RunSpdlogPattern(
      path, producers, lines, content,
      R"({"@timestamp":"%Y-%m-%dT%H:%M:%S.%e%z","caller":"bench/log_bench.cc:1",)"
      R"("content":"%v","level":"%l"})");
}

void Print(int round, int producers, const char* who, const RunFigures& f) {
  std::printf("round %d producers=%d %-6s lines_per_sec=%.0f p50_ns=%llu p99_ns=%llu\n", round,
              producers, who, f.lines_per_sec, static_cast<unsigned long long>(f.p50_ns),
              static_cast<unsigned long long>(f.p99_ns));
  std::fflush(stdout);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int ParsePositive(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (*end == '\0' && value > 0 && value <= 100000000) ? static_cast<int>(value) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 200000;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    int* target = arg == "--lines" ? &lines : arg == "--rounds" ? &rounds : nullptr;
    if (target == nullptr || i + 1 == argc || (*target = ParsePositive(argv[++i])) == 0) {
      std::fprintf(stderr, "usage: bench_log [--lines N] [--rounds R]\n");
      return 2;
    }
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "bench-log-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  const std::string line = MakeLine();
  std::printf("log lines of %zu bytes, %d per producer, %d rounds\n", line.size(), lines, rounds);
  struct Comparison {
    const char* name;
    RunFigures (*ours)(const std::string&, int, int, const std::string&);
    RunFigures (*spdlog)(const std::string&, int, int, const std::string&);
  };
  const Comparison comparisons[] = {{"output", RunOurs, RunSpdlog},
                                    {"facility", RunFacility, RunSpdlogFormatted}};
  for (const Comparison& comparison : comparisons) {
    std::printf("-- %s\n", comparison.name);
    for (int producers : {1, 2}) {
      std::vector<double> rate_ratios;
      std::vector<double> p99_ratios;
      for (int round = 1; round <= rounds; ++round) {
        // Alternating which goes first evens out what the page cache and the disk carry over.
        std::string path = (dir / "bench.log").string();
        RunFigures ours;
        RunFigures spd;
        for (int turn = 0; turn < 2; ++turn) {
          if ((turn + round) % 2 == 1) {
            ours = comparison.ours(path, producers, lines, line);
          } else {
            spd = comparison.spdlog(path, producers, lines, line);
          }
          std::filesystem::remove(path);
        }
        Print(round, producers, "ours", ours);
        Print(round, producers, "spdlog", spd);
        rate_ratios.push_back(ours.lines_per_sec / spd.lines_per_sec);
        p99_ratios.push_back(static_cast<double>(ours.p99_ns) / static_cast<double>(spd.p99_ns));
      }
      std::printf(
          "ratio %s ours/spdlog producers=%d, median of %d rounds: lines_per_sec=%.3f p99=%.3f\n",
          comparison.name, producers, rounds, Median(rate_ratios), Median(p99_ratios));
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
