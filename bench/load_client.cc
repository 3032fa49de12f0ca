// bench_load_client: drives unary calls of action.Action and prints one line of figures for the
// measured window. Two ways: a fixed number of calls in flight (closed loop, the default), or a
// fixed rate of calls started whatever the answers (open loop, --rate; see open_loop.h).
//
// Closed-loop calls are made with the async completion-queue API: a few threads, each draining
// its own queue, keep all calls in flight, so the client stays lean beside the server it measures
// on the same cores. Each call slot restarts as soon as its call completes, until the run ends.
//
//   bench_load_client --target 127.0.0.1:PORT [--concurrency 64] [--duration 10] [--warmup 2]
//                     [--method Ping|AddActionLog] [--channels K] [--threads T]
//                     [--metadata KEY=VALUE ...] [--burst]
// With --burst every call slot makes one call, all started together, and the line gives the
// time to each answer whatever it was (a burst against a time limit: how late the limit's
// answers come); --duration then only bounds the calls' deadline.
//   bench_load_client --target 127.0.0.1:PORT --rate CALLS_PER_SEC [--deadline-ms 2000]
//                     [--series FILE] [--method Ping|AddActionLog|Mixed] [--duration 10]
//                     [--warmup 2] [--channels 4] [--threads T] [--metadata KEY=VALUE ...]
// Open loop: per-second counts go to the series file.
//   bench_load_client --free-port
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/proto/action.grpc.pb.h"
#include "bench/latency_histogram.h"
#include "bench/open_loop.h"
#include "bench/sample_requests.h"
#include "bench/unary_call.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Metadata;

// How long a call may run past the end of the window before it is cut off, and how long the
// channels get to connect: together they bound the run.
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr auto kConnectLimit = std::chrono::seconds(10);

// A call slot: a unary call of one method, restarted until the run ends.
using CallSlot = bench::UnaryCall;
template <class Request, class Response, auto Prepare>
using UnaryCallSlot = bench::StubCall<Request, Response, Prepare>;

// The methods the client can drive. A method whose request needs content gets its own factory
// that fills the request.
struct Method {
  std::string_view name;
  std::unique_ptr<CallSlot> (*make_slot)(action::Action::Stub* stub);
};

template <class Request, class Response, auto Prepare>
std::unique_ptr<CallSlot> MakeEmptyRequestSlot(action::Action::Stub* stub) {
  return std::make_unique<UnaryCallSlot<Request, Response, Prepare>>(stub, Request{});
}

// A fresh entry for every add: no other call of any run has used its id.
void RenewEntry(action::AddActionLogRequest& request) {
  static std::atomic<std::uint64_t> count{0};
  request = bench::NumberedEntry(count.fetch_add(1, std::memory_order_relaxed));
}

std::unique_ptr<CallSlot> MakeAddSlot(action::Action::Stub* stub) {
  return std::make_unique<UnaryCallSlot<action::AddActionLogRequest, action::AddActionLogResponse,
                                        &action::Action::Stub::PrepareAsyncAddActionLog>>(
      stub, action::AddActionLogRequest{}, &RenewEntry);
}

constexpr Method kMethods[] = {
    {"Ping", &MakeEmptyRequestSlot<action::Request, action::Response,
                                   &action::Action::Stub::PrepareAsyncPing>},
    {"AddActionLog", &MakeAddSlot},
};

const Method* FindMethod(std::string_view name) {
  for (const Method& m : kMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

struct Options {
  std::string target;
  int concurrency = 64;
  double duration_s = 10;
  double warmup_s = 2;
  std::string method = "Ping";
  int channels = 0;  // 0: min(concurrency, 4)
  int threads = 1;
  Metadata metadata;  // sent with every call
  bool free_port = false;
  bool burst = false;
  double rate = 0;  // > 0: open loop at this many calls per second
  int deadline_ms = 2000;
  std::string series_path;
};

// What one queue thread saw. The latencies are those of the calls that succeeded inside the
// measured window; `errors` counts the calls that failed there and those that failed after it;
// `total_calls` counts every completed call, warm-up included, so that the server's CPU time over
// the whole run can be divided by it.
struct Tally {
  bench::LatencyHistogram latencies;
  std::uint64_t errors = 0;
  std::uint64_t total_calls = 0;
  std::optional<grpc::Status> first_error;

  void Fail(const grpc::Status& status) {
    ++errors;
    if (!first_error) first_error = status;
  }
};

struct Window {
  Clock::time_point measure_from;
  Clock::time_point stop_at;
  // The same end on the clock gRPC takes deadlines on, plus kDrainLimit.
  std::chrono::system_clock::time_point call_deadline;
};

// Keeps every slot of `slots` busy on `cq` until the window ends, then waits for the calls still
// in flight (each is cut off by its deadline at the latest) and shuts the queue down.
void DriveQueue(grpc::CompletionQueue* cq, std::span<CallSlot* const> slots, Window window,
                Tally* tally) {
  for (CallSlot* slot : slots) slot->Start(cq, window.call_deadline);
  std::size_t in_flight = slots.size();
  while (in_flight > 0) {
    void* tag = nullptr;
    bool ok = false;
    if (!cq->Next(&tag, &ok)) break;
    auto* slot = static_cast<CallSlot*>(tag);
    const auto now = Clock::now();
    ++tally->total_calls;
    if (now >= window.measure_from && now < window.stop_at) {
      if (slot->status().ok()) {
        tally->latencies.Record(
            std::chrono::duration_cast<std::chrono::microseconds>(now - slot->started()).count());
      } else {
        tally->Fail(slot->status());
      }
    } else if (now >= window.stop_at && !slot->status().ok()) {
      tally->Fail(slot->status());
    }
    if (now < window.stop_at) {
      slot->Start(cq, window.call_deadline);
    } else {
      --in_flight;
    }
  }
  cq->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
  }
}

// Starts every slot's call once, all together, and records each one's time to its answer,
// whatever the answer was.
void DriveBurst(grpc::CompletionQueue* cq, std::span<CallSlot* const> slots,
                std::chrono::system_clock::time_point deadline, Tally* tally) {
  for (CallSlot* slot : slots) slot->Start(cq, deadline);
  for (std::size_t left = slots.size(); left > 0; --left) {
    void* tag = nullptr;
    bool ok = false;
    if (!cq->Next(&tag, &ok)) break;
    auto* slot = static_cast<CallSlot*>(tag);
    tally->latencies.Record(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot->started())
            .count());
    ++tally->total_calls;
    if (!slot->status().ok()) tally->Fail(slot->status());
  }
  cq->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) {
  }
}

bool IsLoopbackTarget(std::string_view target) {
  for (std::string_view host : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (target.starts_with(host) && target.size() > host.size()) return true;
  }
  return false;
}

template <class T>
bool ParseNumber(std::string_view text, T* out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && ptr == end;
}

void Usage() {
  std::fprintf(stderr,
               "usage: bench_load_client --target 127.0.0.1:PORT [--concurrency N] "
               "[--duration SECONDS] [--warmup SECONDS] [--method NAME] [--channels K] "
               "[--threads T] [--metadata KEY=VALUE ...] [--burst]\n"
               "       bench_load_client --target 127.0.0.1:PORT --rate CALLS_PER_SEC "
               "[--deadline-ms MS] [--series FILE] [--method Ping|AddActionLog|Mixed] "
               "[--duration SECONDS] [--warmup SECONDS] [--channels K] [--threads T] "
               "[--metadata KEY=VALUE ...]\n"
               "       bench_load_client --free-port\n");
}

// Reads the command line into `opts`; prints what is wrong and returns false on a bad one.
bool ParseOptions(int argc, char** argv, Options* opts) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--free-port") {
      opts->free_port = true;
      continue;
    }
    if (arg == "--burst") {
      opts->burst = true;
      continue;
    }
    std::string_view value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "option %.*s needs a value\n", static_cast<int>(arg.size()), arg.data());
      return false;
    }
    bool parsed = true;
    if (arg == "--target") {
      opts->target = value;
    } else if (arg == "--method") {
      opts->method = value;
    } else if (arg == "--concurrency") {
      parsed = ParseNumber(value, &opts->concurrency) && opts->concurrency >= 1 &&
               opts->concurrency <= 10000;
    } else if (arg == "--channels") {
      parsed = ParseNumber(value, &opts->channels) && opts->channels >= 1 && opts->channels <= 256;
    } else if (arg == "--threads") {
      parsed = ParseNumber(value, &opts->threads) && opts->threads >= 1 && opts->threads <= 16;
    } else if (arg == "--duration") {
      parsed =
          ParseNumber(value, &opts->duration_s) && opts->duration_s > 0 && opts->duration_s <= 7200;
    } else if (arg == "--metadata") {
      const auto eq = value.find('=');
      parsed = eq != std::string_view::npos && eq > 0;
      if (parsed) opts->metadata.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--rate") {
      parsed = ParseNumber(value, &opts->rate) && opts->rate > 0 && opts->rate <= 1e6;
    } else if (arg == "--deadline-ms") {
      parsed = ParseNumber(value, &opts->deadline_ms) && opts->deadline_ms >= 1;
    } else if (arg == "--series") {
      opts->series_path = value;
      parsed = !value.empty();
    } else if (arg == "--warmup") {
      parsed = ParseNumber(value, &opts->warmup_s) && opts->warmup_s >= 0 && opts->warmup_s <= 600;
    } else {
      std::fprintf(stderr, "unknown option %.*s\n", static_cast<int>(arg.size()), arg.data());
      return false;
    }
    if (!parsed) {
      std::fprintf(stderr, "bad value for %.*s: %.*s\n", static_cast<int>(arg.size()), arg.data(),
                   static_cast<int>(value.size()), value.data());
      return false;
    }
  }
  if (opts->free_port) return true;
  if (!IsLoopbackTarget(opts->target)) {
    std::fprintf(stderr,
                 "--target must be a loopback address: 127.0.0.1:PORT, localhost:PORT or "
                 "[::1]:PORT\n");
    return false;
  }
  if (opts->rate > 0) {
    if (opts->method != "Ping" && opts->method != "AddActionLog" && opts->method != "Mixed") {
      std::fprintf(stderr, "unknown method %s for --rate\n", opts->method.c_str());
      return false;
    }
    if (opts->burst) {
      std::fprintf(stderr, "--burst and --rate exclude each other\n");
      return false;
    }
    if (opts->channels == 0) opts->channels = 4;
    return true;
  }
  if (!opts->series_path.empty()) {
    std::fprintf(stderr, "--series needs --rate\n");
    return false;
  }
  if (FindMethod(opts->method) == nullptr) {
    std::fprintf(stderr, "unknown method %s\n", opts->method.c_str());
    return false;
  }
  if (opts->channels == 0) opts->channels = std::min(opts->concurrency, 4);
  opts->channels = std::min(opts->channels, opts->concurrency);
  opts->threads = std::min(opts->threads, opts->concurrency);
  return true;
}

// Prints a loopback port that is free right now; the caller binds it soon after.
int PrintFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  const bool got = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                   getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (!got) std::perror("bind");
  close(fd);
  if (!got) return 1;
  std::printf("%d\n", ntohs(addr.sin_port));
  return 0;
}

// Channels to the target, each on its own connection, all connected.
std::optional<std::vector<std::shared_ptr<grpc::Channel>>> Connect(const Options& opts) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  const auto connect_by = std::chrono::system_clock::now() + kConnectLimit;
  for (int i = 0; i < opts.channels; ++i) {
    grpc::ChannelArguments args;
    // Channels with equal arguments would share one connection otherwise.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // A retry layer only adds buffering per call; the benchmark wants the plain call path.
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    auto channel = grpc::CreateCustomChannel(opts.target, grpc::InsecureChannelCredentials(), args);
    if (!channel->WaitForConnected(connect_by)) {
      std::fprintf(stderr, "cannot connect to %s within %lld s\n", opts.target.c_str(),
                   static_cast<long long>(kConnectLimit.count()));
      return std::nullopt;
    }
    channels.push_back(std::move(channel));
  }
  return channels;
}

int RunOpen(const Options& opts, const std::vector<std::shared_ptr<grpc::Channel>>& channels) {
  bench::OpenLoopOptions open;
  open.rate = opts.rate;
  open.warmup_s = opts.warmup_s;
  open.duration_s = opts.duration_s;
  open.deadline = std::chrono::milliseconds(opts.deadline_ms);
  open.mix = opts.method == "Ping"           ? bench::CallMix::kPing
             : opts.method == "AddActionLog" ? bench::CallMix::kAdd
                                             : bench::CallMix::kMixed;
  open.threads = opts.threads;
  open.metadata = opts.metadata;
  open.series_path = opts.series_path;
  return bench::RunOpenLoop(open, channels);
}

int Run(const Options& opts) {
  auto channels = Connect(opts);
  if (!channels) return 1;
  if (opts.rate > 0) return RunOpen(opts, *channels);
  std::vector<std::unique_ptr<action::Action::Stub>> stubs;
  for (const auto& channel : *channels) stubs.push_back(action::Action::NewStub(channel));

  // The queues outlive the slots, whose finished calls still refer to them.
  std::vector<grpc::CompletionQueue> queues(opts.threads);
  const Method* method = FindMethod(opts.method);
  std::vector<std::unique_ptr<CallSlot>> slots;
  std::vector<std::vector<CallSlot*>> slots_by_thread(opts.threads);
  for (int i = 0; i < opts.concurrency; ++i) {
    slots.push_back(method->make_slot(stubs[i % stubs.size()].get()));
    slots.back()->SetMetadata(&opts.metadata);
    slots_by_thread[i % opts.threads].push_back(slots.back().get());
  }

  const auto start = Clock::now();
  Window window;
  window.measure_from = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(opts.warmup_s));
  window.stop_at = window.measure_from + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(opts.duration_s));
  window.call_deadline =
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(window.stop_at - start) +
      kDrainLimit;

  std::vector<Tally> tallies(opts.threads);
  std::vector<std::thread> threads;
  threads.reserve(opts.threads);
  for (int t = 0; t < opts.threads; ++t) {
    const std::span<CallSlot* const> own(slots_by_thread[t]);
    if (opts.burst) {
      threads.emplace_back(DriveBurst, &queues[t], own, window.call_deadline, &tallies[t]);
    } else {
      threads.emplace_back(DriveQueue, &queues[t], own, window, &tallies[t]);
    }
  }
  for (auto& thread : threads) thread.join();

  Tally total;
  for (const Tally& t : tallies) {
    total.latencies.Merge(t.latencies);
    total.errors += t.errors;
    total.total_calls += t.total_calls;
    if (!total.first_error && t.first_error) total.first_error = t.first_error;
  }
  if (opts.burst) {
    std::printf("burst=%llu p50_us=%llu p99_us=%llu max_us=%llu errors=%llu\n",
                static_cast<unsigned long long>(total.latencies.Count()),
                static_cast<unsigned long long>(total.latencies.Percentile(0.5)),
                static_cast<unsigned long long>(total.latencies.Percentile(0.99)),
                static_cast<unsigned long long>(total.latencies.Percentile(1.0)),
                static_cast<unsigned long long>(total.errors));
  } else {
    const double seconds =
        std::chrono::duration<double>(window.stop_at - window.measure_from).count();
    std::printf(
        "calls=%llu seconds=%.3f calls_per_sec=%.1f p50_us=%llu p99_us=%llu p999_us=%llu "
        "errors=%llu total_calls=%llu\n",
        static_cast<unsigned long long>(total.latencies.Count()), seconds,
        static_cast<double>(total.latencies.Count()) / seconds,
        static_cast<unsigned long long>(total.latencies.Percentile(0.5)),
        static_cast<unsigned long long>(total.latencies.Percentile(0.99)),
        static_cast<unsigned long long>(total.latencies.Percentile(0.999)),
        static_cast<unsigned long long>(total.errors),
        static_cast<unsigned long long>(total.total_calls));
  }
  std::fflush(stdout);
  if (total.first_error) {
    std::fprintf(stderr, "first error: code %d: %s\n",
                 static_cast<int>(total.first_error->error_code()),
                 total.first_error->error_message().c_str());
  }
  return total.latencies.Count() == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!ParseOptions(argc, argv, &opts)) {
    Usage();
    return 2;
  }
  return opts.free_port ? PrintFreePort() : Run(opts);
}
