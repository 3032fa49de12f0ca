#include "framework/resilience/shedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/logging/test_writer.h"

namespace framework::resilience {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A shedder with threshold 900 over a hand-moved clock and a CPU figure set by the test, with
// its error lines and alerts collected.
struct Harness {
  Harness() : sink(logging::testing::Collect()) {}

  // Brings the shedder to a known state with `held` calls in flight:
  // - with `passes`, 20 calls pass within one bucket, 10 after 48.1 ms and 10 after 49.1 ms
  //   (counted as 49 and 50 ms, their mean 49.5 rounded to 50), so max pass is 20, min response
  //   time 50 ms and max flight 200 * 0.05 = 10; without, the figures keep their starting
  //   values 1 and 1000 ms, and max flight is 10 as well;
  // - then short calls fail one by one while `held` calls stay in flight, which draws the
  //   average in flight up to just below `held`, without touching max pass or response times.
  // The CPU stays below the threshold meanwhile.
  void Prepare(int held, bool passes) {
    if (passes) {
      std::vector<AdaptiveShedder::Admission> calls;
      for (int i = 0; i < 20; ++i) calls.push_back(shedder.Allow());
      clock.Advance(microseconds(48100));
      for (int i = 0; i < 10; ++i) calls[i].Pass();
      clock.Advance(milliseconds(1));
      for (int i = 10; i < 20; ++i) calls[i].Pass();
      clock.Advance(milliseconds(100));
    }
    for (int i = 0; i < held; ++i) held_calls.push_back(shedder.Allow());
    for (int i = 0; i < 100; ++i) shedder.Allow().Fail();
  }

  // Asks for admission; an admitted call stays in flight. Gives the refusal's error line, or
  // nullopt when admitted.
  std::optional<std::string> Refusal() {
    const size_t errors_before = ErrorLines().size();
    const size_t alerts_before = alerts.size();
    AdaptiveShedder::Admission admission = shedder.Allow();
    const std::vector<std::string> errors = ErrorLines();
    if (admission.ok()) {
      EXPECT_EQ(errors.size(), errors_before);
      EXPECT_EQ(alerts.size(), alerts_before);
      held_calls.push_back(std::move(admission));
      return std::nullopt;
    }
    EXPECT_TRUE(admission.error().Is(ErrServiceOverloaded()));
    EXPECT_EQ(admission.error().Text(), "service overloaded");
    EXPECT_EQ(errors.size(), errors_before + 1);
    EXPECT_EQ(alerts.size(), alerts_before + 1);
    if (errors.size() != errors_before + 1 || alerts.size() != alerts_before + 1) return "?";
    EXPECT_EQ(alerts.back(), errors.back()) << "the alert is the error line";
    admission.Pass();  // the response side runs after a refusal too, and changes nothing
    return errors.back();
  }

  std::vector<std::string> ErrorLines() const {
    std::vector<std::string> lines;
    for (const auto& captured : sink->Lines()) {
      if (captured.kind == logging::Kind::kError) {
        lines.push_back(nlohmann::json::parse(captured.line)["content"]);
      }
    }
    return lines;
  }

  std::shared_ptr<logging::testing::Sink> sink;
  ManualClock clock;
  std::atomic<int64_t> cpu{0};
  std::vector<std::string> alerts;
  AdaptiveShedder shedder{{.cpu_threshold = 900,
                           .cpu_usage = [this] { return cpu.load(); },
                           .alert = [this](std::string_view text) { alerts.emplace_back(text); },
                           .clock = &clock}};
  std::vector<AdaptiveShedder::Admission> held_calls;
};

TEST(ShedderTest, AdmissionUnderLoad) {
  struct Case {
    const char* name;
    int held;
    bool passes;
    int end_held;  // held calls that fail after the preparation
    int64_t cpu;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"CPU below the threshold", 12, true, 0, 899, std::nullopt},
      {"average 11 above max flight 10, 12 in flight", 12, true, 0, 900,
       "dropreq, cpu: 900, maxPass: 20, minRt: 50.00, hot: true, flying: 12, avgFlying: 12.00"},
      {"average 10 is not above max flight", 11, true, 0, 1000, std::nullopt},
      {"10 in flight are not above max flight", 12, true, 2, 1000, std::nullopt},
      {"starting figures without any pass", 12, false, 0, 950,
       "dropreq, cpu: 950, maxPass: 1, minRt: 1000.00, hot: true, flying: 12, avgFlying: 12.00"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.Prepare(c.held, c.passes);
    for (int i = 0; i < c.end_held; ++i) h.held_calls[i].Fail();
    h.cpu = c.cpu;
    EXPECT_EQ(h.Refusal(), c.refusal) << c.name;
  }
}

TEST(ShedderTest, ANewShedderAdmitsEverythingUntilCallsFinish) {
  Harness h;
  h.cpu = 1000;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(h.Refusal(), std::nullopt) << i;
}

TEST(ShedderTest, HotLastsOneSecondAfterTheOverloadThatRefused) {
  Harness h;
  h.Prepare(12, true);
  h.held_calls[0].Fail();
  h.held_calls[1].Fail();
  // Overload alone does not make the shedder hot: with 10 in flight this call is admitted, and
  // once the CPU is below the threshold so is the next, with 11 in flight, since none was
  // refused.
  h.cpu = 900;
  EXPECT_EQ(h.Refusal(), std::nullopt);
  h.cpu = 0;
  EXPECT_EQ(h.Refusal(), std::nullopt);
  h.cpu = 900;
  ASSERT_NE(h.Refusal(), std::nullopt);

  h.cpu = 0;
  h.clock.Advance(milliseconds(999));
  EXPECT_EQ(h.Refusal(),
            "dropreq, cpu: 0, maxPass: 20, minRt: 50.00, hot: true, flying: 12, avgFlying: 11.71");
  h.clock.Advance(milliseconds(1));
  EXPECT_EQ(h.Refusal(), std::nullopt) << "a second after the overload it has cooled off";
  EXPECT_EQ(h.Refusal(), std::nullopt);
}

TEST(ShedderTest, TheSnapshotFollowsTheFiguresAdmissionUses) {
  Harness h;
  h.Prepare(12, true);
  h.cpu = 500;
  AdaptiveShedder::Figures figures = h.shedder.Snapshot();
  EXPECT_EQ(figures.cpu, 500);
  EXPECT_EQ(figures.threshold, 900);
  EXPECT_FALSE(figures.shedding);
  EXPECT_EQ(figures.in_flight, 12);
  EXPECT_EQ(figures.max_flight, 10);
  EXPECT_EQ(figures.drops, 0);

  h.cpu = 900;
  EXPECT_TRUE(h.shedder.Snapshot().shedding) << "overloaded";
  ASSERT_NE(h.Refusal(), std::nullopt);
  ASSERT_NE(h.Refusal(), std::nullopt);
  h.cpu = 0;
  figures = h.shedder.Snapshot();
  EXPECT_TRUE(figures.shedding) << "hot for a second after the refusals";
  EXPECT_EQ(figures.drops, 2);
  EXPECT_EQ(figures.in_flight, 12) << "refused calls are not in flight";
  h.clock.Advance(milliseconds(1000));
  EXPECT_FALSE(h.shedder.Snapshot().shedding);
  EXPECT_EQ(h.shedder.Snapshot().drops, 2);
}

TEST(ShedderTest, AnUnfinishedAdmissionEndsAsFailed) {
  Harness h;
  h.Prepare(13, true);
  h.held_calls.pop_back();  // destroyed without Pass() or Fail()
  h.cpu = 900;
  EXPECT_EQ(
      h.Refusal(),
      "dropreq, cpu: 900, maxPass: 20, minRt: 50.00, hot: true, flying: 12, avgFlying: 12.90");
}

}  // namespace
}  // namespace framework::resilience
