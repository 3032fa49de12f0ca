// OpsBoard: the figures of the operations page (/ops), gathered where they are made and read as
// one JSON document (/ops/state).
//
// The board keeps what only it sees: every finished unary call (RecordCall) counts in per-second
// buckets of its method, kept for the last 5 minutes, with its status code and its duration in
// buckets a quarter apart, so that a percentile is the upper bound of its bucket (at most a
// quarter above the true figure). A call longer than the slow mark joins the last 20 slow calls.
// Every other figure belongs to the unit that makes it, which hands the board a source: a
// function that reads its own snapshot and returns it as JSON. A server source (AddSource) gives
// one member of "server"; a method source (AddMethodSource) gives an object keyed by full method
// name, whose members join the methods' entries under the source's name. The board adds the CPU
// figure, the trace export's drops and the latest alert reports itself.
//
// A source must never give a secret (a password, a token): the document is served to whoever
// reaches the operations endpoint.
//
// Thread-safety: every member from any thread. Recording takes the method's own lock briefly
// (and the board's method table shared, exclusively only for a method's first call); State()
// copies under those locks and calls the sources with no lock of the board held. A source runs
// on the thread that asks for the state, and may run after its handle is gone if the read began
// before: it must own (share) what it reads.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/clock.h"
#include "framework/core/mutex.h"
#include "framework/core/shared_mutex.h"

namespace framework::telemetry {

class OpsBoard {
 public:
  static constexpr int kHistorySeconds = 300;
  static constexpr size_t kSlowCalls = 20;

  struct Options {
    const Clock* clock = &SystemClock();  // REQUIRES: outlives the board
    // A call that takes longer is a slow call.
    std::chrono::nanoseconds slow = std::chrono::milliseconds(500);
  };

  using Source = std::function<nlohmann::json()>;

  // Keeps a source on the board; the source leaves when its handle goes.
  class SourceHandle {
   public:
    SourceHandle() = default;
    SourceHandle(SourceHandle&& other) noexcept;
    SourceHandle& operator=(SourceHandle&& other) noexcept;
    SourceHandle(const SourceHandle&) = delete;
    SourceHandle& operator=(const SourceHandle&) = delete;
    ~SourceHandle();

   private:
    friend class OpsBoard;
    SourceHandle(OpsBoard* board, uint64_t id) : board_(board), id_(id) {}
    OpsBoard* board_ = nullptr;
    uint64_t id_ = 0;
  };

  OpsBoard();
  explicit OpsBoard(Options options);
  ~OpsBoard();
  OpsBoard(const OpsBoard&) = delete;
  OpsBoard& operator=(const OpsBoard&) = delete;

  // The slow mark of calls recorded from now on.
  void SetSlowMark(std::chrono::nanoseconds slow);

  // One finished unary call: its full method name, duration, gRPC status code (0 for success;
  // any other number counts as "Unknown") and trace id (hex; empty when not traced).
  void RecordCall(std::string_view method, std::chrono::nanoseconds duration, int code,
                  std::string_view trace_id);

  // A source of one member of "server"; of two sources of one name, the later one's answer wins.
  [[nodiscard]] SourceHandle AddSource(std::string name, Source source);
  // A source of one member of each method's entry, answering an object keyed by full method
  // name; a method it names that had no call yet gets an entry too.
  [[nodiscard]] SourceHandle AddMethodSource(std::string name, Source source);

  // The document of /ops/state (README.md lists its members).
  nlohmann::json State() const;

 private:
  struct Second;
  using History = std::array<Second, kHistorySeconds>;
  struct Track;
  struct SourceEntry {
    uint64_t id;
    bool per_method;
    std::string name;
    std::shared_ptr<const Source> source;
  };
  struct SlowCall {
    std::string method;
    double duration_ms;
    std::chrono::system_clock::time_point time;
    std::string trace_id;
  };

  int64_t SecondOf(Clock::TimePoint when) const;
  Track& TrackOf(std::string_view method);
  // `track` null: a method without calls.
  nlohmann::json MethodState(const std::string& method, const Track* track, int64_t now) const;
  SourceHandle Add(std::string name, Source source, bool per_method);
  void Remove(uint64_t id);

  const Clock& clock_;
  const Clock::TimePoint start_;
  std::atomic<int64_t> slow_ns_;

  mutable SharedMutex tracks_mu_;
  std::map<std::string, std::unique_ptr<Track>, std::less<>> tracks_;  // never removed

  mutable Mutex slow_mu_;
  std::vector<SlowCall> slow_calls_;  // a ring of kSlowCalls, guarded by slow_mu_
  size_t next_slow_ = 0;

  mutable Mutex sources_mu_;
  std::vector<SourceEntry> sources_;  // guarded by sources_mu_
  uint64_t next_source_id_ = 1;
};

// The process's board, which the operations endpoint serves. Never destroyed.
OpsBoard& ProcessOpsBoard();

// The name of a gRPC status code ("OK", "Unavailable"); "Unknown" for a number outside 0..16.
std::string_view StatusCodeName(int code);

}  // namespace framework::telemetry
