#include "framework/telemetry/tracing/batch_processor.h"

#include <atomic>

#include <fmt/format.h>

#include "framework/core/thread.h"
#include "framework/telemetry/tracing/provider.h"

namespace framework::telemetry {

BatchQueue::BatchQueue(const BatchOptions& options, Clock::TimePoint now)
    : max_queue_(options.max_queue),
      max_batch_(options.max_batch),
      delay_(options.delay),
      last_export_(now) {}

bool BatchQueue::Push(SpanData span) {
  if (spans_.size() >= max_queue_) {
    ++dropped_;
    return false;
  }
  spans_.push_back(std::move(span));
  return true;
}

bool BatchQueue::Due(Clock::TimePoint now) const {
  return spans_.size() >= max_batch_ || (!spans_.empty() && now >= NextDue());
}

std::vector<SpanData> BatchQueue::Take(Clock::TimePoint now) {
  const size_t count = std::min(max_batch_, spans_.size());
  const auto end = spans_.begin() + static_cast<std::ptrdiff_t>(count);
  std::vector<SpanData> batch(std::make_move_iterator(spans_.begin()),
                              std::make_move_iterator(end));
  spans_.erase(spans_.begin(), end);
  last_export_ = now;
  return batch;
}

size_t BatchQueue::TakeDropped() { return std::exchange(dropped_, 0); }

BatchProcessor::BatchProcessor(std::unique_ptr<SpanExporter> exporter, BatchOptions options)
    : options_(options), exporter_(std::move(exporter)), queue_(options_, options_.clock->Now()) {
  thread_ = StartThread("trace-export", [this] { Loop(); });
}

BatchProcessor::~BatchProcessor() { BatchProcessor::Shutdown(); }

namespace {

std::atomic<uint64_t>& DroppedSpans() {
  static std::atomic<uint64_t> dropped{0};
  return dropped;
}

}  // namespace

uint64_t SpansDroppedTotal() { return DroppedSpans().load(std::memory_order_relaxed); }

void BatchProcessor::OnEnd(SpanData span) {
  bool pushed = false;
  bool wake = false;
  {
    std::lock_guard<Mutex> lock(mu_);
    if (stopping_) return;
    pushed = queue_.Push(std::move(span));
    wake = pushed && queue_.Due(options_.clock->Now());
  }
  if (!pushed) DroppedSpans().fetch_add(1, std::memory_order_relaxed);
  if (wake) changed_.notify_one();
}

void BatchProcessor::Loop() {
  auto lock = mu_.Lock();
  while (true) {
    const Clock::TimePoint now = options_.clock->Now();
    if (queue_.Due(now) || (stopping_ && !queue_.Empty())) {
      std::vector<SpanData> batch = queue_.Take(now);
      const size_t dropped = queue_.TakeDropped();
      lock.unlock();
      ExportBatch(batch, dropped);
      lock.lock();
      continue;
    }
    if (stopping_) return;
    const auto wait = queue_.Empty() ? Clock::Duration(options_.delay) : queue_.NextDue() - now;
    mu_.WaitFor(changed_, lock, wait,
                [&] { return stopping_ || queue_.Due(options_.clock->Now()); });
  }
}

void BatchProcessor::ExportBatch(const std::vector<SpanData>& batch, size_t dropped) {
  if (dropped > 0) {
    Report(drop_reports_,
           Error::New(fmt::format("{} spans dropped: the export queue is full", dropped)));
  }
  if (batch.empty()) return;
  if (Error error = exporter_->Export(batch, options_.export_time_limit)) {
    Report(export_reports_, error);
  }
}

void BatchProcessor::Report(logging::StackCooldown& cooldown, const Error& error) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      options_.clock->Now().time_since_epoch());
  const logging::StackCooldown::Decision decision = cooldown.Allow(now.count());
  if (!decision.write) return;
  if (decision.discarded == 0) return ReportTraceError(error);
  ReportTraceError(
      Error::New(fmt::format("{} ({} more left out)", error.Text(), decision.discarded)));
}

Error BatchProcessor::Shutdown() {
  {
    std::lock_guard<Mutex> lock(mu_);
    if (stopped_) return {};
    stopped_ = stopping_ = true;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
  return exporter_->Shutdown();
}

}  // namespace framework::telemetry
