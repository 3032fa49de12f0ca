#include "framework/telemetry/tracing/batch_processor.h"

#include <gtest/gtest.h>

#include <mutex>

#include "framework/logging/test_writer.h"

namespace framework::telemetry {
namespace {

using std::chrono::milliseconds;

SpanData SpanDataNamed(const std::string& name) {
  SpanData span;
  span.name = name;
  return span;
}

TEST(BatchQueueTest, ABatchIsDueWhenFullOrWhenTheDelayHasPassed) {
  ManualClock clock;
  BatchOptions options;
  options.max_queue = 5;
  options.max_batch = 3;
  BatchQueue queue(options, clock.Now());
  EXPECT_FALSE(queue.Due(clock.Now() + std::chrono::hours(1)));  // nothing waits

  ASSERT_TRUE(queue.Push(SpanDataNamed("a")));
  clock.Advance(milliseconds(4999));
  EXPECT_FALSE(queue.Due(clock.Now()));
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(queue.Due(clock.Now()));
  EXPECT_EQ(queue.Take(clock.Now()).size(), 1u);

  // The delay restarts at each export; a full batch does not wait for it.
  ASSERT_TRUE(queue.Push(SpanDataNamed("b")));
  ASSERT_TRUE(queue.Push(SpanDataNamed("c")));
  EXPECT_FALSE(queue.Due(clock.Now()));
  ASSERT_TRUE(queue.Push(SpanDataNamed("d")));
  EXPECT_TRUE(queue.Due(clock.Now()));

  ASSERT_TRUE(queue.Push(SpanDataNamed("e")));
  ASSERT_TRUE(queue.Push(SpanDataNamed("f")));
  EXPECT_FALSE(queue.Push(SpanDataNamed("g")));
  EXPECT_FALSE(queue.Push(SpanDataNamed("h")));
  EXPECT_EQ(queue.TakeDropped(), 2u);
  EXPECT_EQ(queue.TakeDropped(), 0u);

  std::vector<SpanData> batch = queue.Take(clock.Now());
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].name, "b");
  EXPECT_EQ(batch[2].name, "d");
  EXPECT_EQ(queue.Take(clock.Now()).size(), 2u);
  EXPECT_TRUE(queue.Empty());
}

TEST(BatchQueueTest, DefaultsAreThoseOfTheTracingConventions) {
  const BatchOptions options;
  EXPECT_EQ(options.max_queue, 2048u);
  EXPECT_EQ(options.max_batch, 512u);
  EXPECT_EQ(options.delay, milliseconds(5000));
  EXPECT_EQ(options.export_time_limit, milliseconds(30000));
}

// Keeps the sizes of the batches it gets; fails every export when told to.
class SizesExporter : public SpanExporter {
 public:
  struct Seen {
    std::mutex mu;
    std::vector<size_t> sizes;
    bool shut_down = false;
  };
  SizesExporter(std::shared_ptr<Seen> seen, bool fail) : seen_(std::move(seen)), fail_(fail) {}

  Error Export(const std::vector<SpanData>& spans, milliseconds time_limit) override {
    EXPECT_EQ(time_limit, milliseconds(30000));
    std::lock_guard<std::mutex> lock(seen_->mu);
    seen_->sizes.push_back(spans.size());
    return fail_ ? Error::New("collector unreachable") : Error();
  }
  Error Shutdown() override {
    std::lock_guard<std::mutex> lock(seen_->mu);
    seen_->shut_down = true;
    return {};
  }

 private:
  std::shared_ptr<Seen> seen_;
  const bool fail_;
};

TEST(BatchProcessorTest, ShutdownExportsEverythingWaitingInBatches) {
  auto seen = std::make_shared<SizesExporter::Seen>();
  BatchOptions options;
  options.delay = std::chrono::hours(1);
  BatchProcessor processor(std::make_unique<SizesExporter>(seen, false), options);
  for (int i = 0; i < 1100; ++i) processor.OnEnd(SpanDataNamed("s"));
  ASSERT_FALSE(processor.Shutdown());
  processor.OnEnd(SpanDataNamed("late"));
  ASSERT_FALSE(processor.Shutdown());

  std::lock_guard<std::mutex> lock(seen->mu);
  size_t total = 0;
  for (size_t size : seen->sizes) {
    EXPECT_LE(size, 512u);
    total += size;
  }
  EXPECT_EQ(total, 1100u);
  EXPECT_TRUE(seen->shut_down);
}

TEST(BatchProcessorTest, FailuresAndDropsAreReported) {
  auto lines = logging::testing::Collect();
  auto seen = std::make_shared<SizesExporter::Seen>();
  BatchOptions options;
  options.max_queue = 2;
  options.delay = std::chrono::hours(1);
  {
    BatchProcessor processor(std::make_unique<SizesExporter>(seen, true), options);
    for (int i = 0; i < 3; ++i) processor.OnEnd(SpanDataNamed("s"));
    processor.Shutdown();
  }
  std::string all;
  for (const auto& line : lines->Lines()) all += line.line;
  EXPECT_NE(all.find("[otel] error: 1 spans dropped: the export queue is full"), std::string::npos)
      << all;
  EXPECT_NE(all.find("[otel] error: collector unreachable"), std::string::npos) << all;
}

// A collector that stays unreachable fails every export: one line, not one per batch.
TEST(BatchProcessorTest, RepeatedFailuresAreWrittenOnceInAWhile) {
  auto lines = logging::testing::Collect();
  auto seen = std::make_shared<SizesExporter::Seen>();
  BatchOptions options;
  options.max_batch = 1;
  options.delay = std::chrono::hours(1);
  {
    BatchProcessor processor(std::make_unique<SizesExporter>(seen, true), options);
    for (int i = 0; i < 10; ++i) processor.OnEnd(SpanDataNamed("s"));
    processor.Shutdown();
  }
  int written = 0;
  for (const auto& line : lines->Lines()) {
    if (line.line.find("[otel] error: collector unreachable") != std::string::npos) ++written;
  }
  std::lock_guard<std::mutex> lock(seen->mu);
  EXPECT_EQ(seen->sizes.size(), 10u) << "every batch was tried";
  EXPECT_EQ(written, 1);
}

}  // namespace
}  // namespace framework::telemetry
