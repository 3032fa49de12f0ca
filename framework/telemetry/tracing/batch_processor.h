// BatchProcessor: collects ended spans and hands them to an exporter in batches, on a thread of
// its own, so that ending a span never waits for the network.
//
// A batch goes out when `max_batch` spans are waiting, or `delay` after the previous export when
// any are. At most `max_queue` spans wait; a span that finds the queue full is dropped, and the
// number dropped is reported ("[otel] error: ...") with the next export. Each export may take
// `export_time_limit`; its failure is reported the same way and the batch is lost. A collector
// that stays unreachable fails every export: of each kind (drops, failed exports), the first
// report is written at once and then at most one every 5 s, with " (N more left out)" when others
// came in between. Shutdown()
// exports everything still waiting, in batches, then shuts the exporter down.
// BatchQueue is the processor's bookkeeping without the thread, driven by a Clock.
// Thread-safety: OnEnd() and Shutdown() from any thread. BatchQueue is not synchronised.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "framework/core/clock.h"
#include "framework/core/mutex.h"
#include "framework/logging/cooldown.h"
#include "framework/telemetry/tracing/exporter.h"
#include "framework/telemetry/tracing/span.h"

namespace framework::telemetry {

struct BatchOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  std::chrono::milliseconds delay{5000};
  std::chrono::milliseconds export_time_limit{30000};
  const Clock* clock = &SystemClock();
};

class BatchQueue {
 public:
  BatchQueue(const BatchOptions& options, Clock::TimePoint now);

  // False when the queue is full and the span was dropped.
  bool Push(SpanData span);
  bool Empty() const { return spans_.empty(); }
  // Whether a batch should go out at `now`.
  bool Due(Clock::TimePoint now) const;
  // When the next batch is due by time alone.
  Clock::TimePoint NextDue() const { return last_export_ + delay_; }
  // Up to max_batch spans, oldest first; restarts the delay from `now`.
  std::vector<SpanData> Take(Clock::TimePoint now);
  // Spans dropped since the last call.
  size_t TakeDropped();

 private:
  const size_t max_queue_;
  const size_t max_batch_;
  const Clock::Duration delay_;
  std::deque<SpanData> spans_;
  Clock::TimePoint last_export_;
  size_t dropped_ = 0;
};

// Spans that every batch processor of the process dropped for a full queue, since it started.
uint64_t SpansDroppedTotal();

class BatchProcessor : public SpanProcessor {
 public:
  BatchProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options = {});
  ~BatchProcessor() override;

  void OnEnd(SpanData span) override;
  Error Shutdown() override;

 private:
  void Loop();
  void ExportBatch(const std::vector<SpanData>& batch, size_t dropped);
  void Report(logging::StackCooldown& cooldown, const Error& error);

  const BatchOptions options_;
  const std::unique_ptr<SpanExporter> exporter_;
  Mutex mu_;
  std::condition_variable changed_;
  BatchQueue queue_;
  logging::StackCooldown drop_reports_{5000};
  logging::StackCooldown export_reports_{5000};
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace framework::telemetry
