/*
 * Tests the path from sampling through span creation to the processor, and the building of the
 * resource. The sampler tests call it directly with chosen trace identifiers. The fixture's
 * providers hand finished spans to a KeepingProcessor, whose store the test shares and reads
 * afterwards under its mutex. One test needs a process in which no provider has been installed.
 */
#include "framework/telemetry/tracing/provider.h"

#include <gtest/gtest.h>

#include "framework/telemetry/tracing/propagation.h"
#include "framework/telemetry/tracing/resource.h"
#include "framework/telemetry/tracing/test_processor.h"

namespace framework::telemetry {
namespace {

using testing::Find;
using testing::KeepingProcessor;

// Writes `low` big-endian into bytes 8 to 15: for low = 1 only id[15] is set among them. The fixed
// first byte keeps the identifier from being all zero when `low` is 0.
std::array<uint8_t, 16> TraceId(uint64_t low) {
  std::array<uint8_t, 16> id{};
  id[0] = 0x42;
  for (int i = 0; i < 8; ++i) id[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return id;
}

TEST(SamplerTest, RootSpansBySamplingRatioOfTheTraceId) {
  struct Case {
    double ratio;
    uint64_t low;  // the last 8 bytes of the trace identifier
    bool sampled;
  };
  // The pairs sit on either side of a threshold. For 0.5, 0x7fffffffffffffff >> 1 is 2^62 - 1 and
  // is sampled, while 0x8000000000000000 >> 1 is exactly 2^62 and is not. For 0.25 the limit is
  // 2^61, reached by 0x4000000000000000 >> 1. A ratio of -1 acts like 0.
  const Case cases[] = {
      {1, 0xffffffffffffffff, true},
      {1, 0, true},
      {0, 0, false},
      {0, 1, false},
      {-1, 0, false},
      // Half the space: (low >> 1) below 2^62.
      {0.5, 0, true},
      {0.5, 0x7ffffffffffffffe, true},
      {0.5, 0x7fffffffffffffff, true},
      {0.5, 0x8000000000000000, false},
      {0.5, 0xffffffffffffffff, false},
      {0.25, 0x3fffffffffffffff, true},
      {0.25, 0x4000000000000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ratio) + " " + std::to_string(c.low));
    EXPECT_EQ(Sampler(c.ratio).ShouldSample(SpanIdentity(), TraceId(c.low)), c.sampled);
  }
}

// Each ratio is the opposite of the parent's flag, 0 with a sampled parent and 1 with an unsampled
// one, so only following the parent passes both checks.
TEST(SamplerTest, ChildrenFollowTheirParent) {
  SpanIdentity parent;
  parent.trace_id = TraceId(0xffffffffffffffff);
  // An all-zero span id would make the parent invalid, and the sampler would then be tested with a
  // root span.
  parent.span_id[7] = 1;
  parent.flags = kSampledFlag;
  EXPECT_TRUE(Sampler(0).ShouldSample(parent, parent.trace_id));
  parent.flags = 0;
  EXPECT_FALSE(Sampler(1).ShouldSample(parent, parent.trace_id));
}

SpanStart SpanStartNamed(std::string name, SpanKind kind = SpanKind::kInternal,
                         SpanIdentity parent = {}, std::vector<Attribute> attributes = {}) {
  SpanStart start;
  // `scope` is a string_view, so it needs text that outlives the SpanStart, as a literal does.
  start.scope = "scope";
  start.name = std::move(name);
  start.kind = kind;
  start.parent = parent;
  start.attributes = std::move(attributes);
  return start;
}

class ProviderTest : public ::testing::Test {
 protected:
  // The provider refers to the fixture's clock_, so it must not outlive the fixture. Its processor
  // shares kept_, which leaves the spans readable apart from the provider.
  std::unique_ptr<TracerProvider> Provider(double ratio, bool with_processor = true) {
    TracerProvider::Options options;
    options.sampler_ratio = ratio;
    options.resource = MakeResource("action.rpc", "", "");
    if (with_processor) options.processor = std::make_unique<KeepingProcessor>(kept_);
    options.clock = &clock_;
    return std::make_unique<TracerProvider>(std::move(options));
  }

  ManualClock clock_{Clock::TimePoint{},
                     std::chrono::system_clock::time_point{} + std::chrono::seconds(1700000000)};
  std::shared_ptr<KeepingProcessor::Kept> kept_ = std::make_shared<KeepingProcessor::Kept>();
};

// The ratio is 0, so the span is recorded only because its parent has the sampled flag.
TEST_F(ProviderTest, ASpanContinuesItsParentsTraceAndKeepsWhatIsSetOnIt) {
  const SpanIdentity parent =
      *ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  auto provider = Provider(0);
  std::shared_ptr<Span> span = provider->StartSpan(SpanStartNamed(
      "op", SpanKind::kServer, parent, {{"a", int64_t{1}}, {"b", std::string("x")}}));
  ASSERT_TRUE(span->IsRecording());
  EXPECT_EQ(span->Identity().trace_id, parent.trace_id);
  EXPECT_NE(span->Identity().span_id, parent.span_id);
  EXPECT_EQ(span->Identity().flags, kSampledFlag);
  // Advanced between start and End() so that the duration checked below is exactly 3 ms.
  clock_.Advance(std::chrono::milliseconds(3));
  span->SetAttribute("a", int64_t{2});
  span->AddEvent("message", {{"message.id", int64_t{1}}});
  span->SetStatus(SpanStatus::kError, "broken");
  span->End();
  // The second End() must not hand the span over again, which the count of one span below
  // verifies, and attributes set after it must not show up.
  span->End();
  span->SetAttribute("late", true);

  std::lock_guard<Mutex> lock(kept_->mu);
  ASSERT_EQ(kept_->spans.size(), 1u);
  const SpanData& data = kept_->spans[0];
  EXPECT_EQ(data.name, "op");
  EXPECT_EQ(data.kind, SpanKind::kServer);
  EXPECT_EQ(data.parent_span_id, parent.span_id);
  EXPECT_EQ(data.scope, "scope");
  EXPECT_EQ(data.end - data.start, std::chrono::milliseconds(3));
  EXPECT_EQ(Find(data.attributes, "a"), AttributeValue(int64_t{2}));
  EXPECT_EQ(Find(data.attributes, "b"), AttributeValue(std::string("x")));
  EXPECT_EQ(Find(data.attributes, "late"), std::nullopt);
  ASSERT_EQ(data.events.size(), 1u);
  EXPECT_EQ(data.events[0].name, "message");
  EXPECT_EQ(data.status, SpanStatus::kError);
  EXPECT_EQ(data.status_description, "broken");
  EXPECT_EQ(ServiceName(*data.resource), "action.rpc");
}

// The two spans go unrecorded for different reasons, and the flags tell them apart: sampled out
// gives 0, while a missing processor leaves the sampled flag set. Each provider is a temporary
// gone by the end of its statement; that works because an unrecorded span is built from its
// identity alone.
TEST_F(ProviderTest, SpansThatAreNotRecordedStillHaveIdentifiers) {
  const std::shared_ptr<Span> unsampled = Provider(0)->StartSpan(SpanStartNamed("op"));
  const std::shared_ptr<Span> without_processor =
      Provider(1, false)->StartSpan(SpanStartNamed("op"));
  for (const auto& span : {unsampled, without_processor}) {
    EXPECT_FALSE(span->IsRecording());
    EXPECT_TRUE(span->Identity().IsValid());
    span->End();
  }
  EXPECT_EQ(unsampled->Identity().flags, 0);
  EXPECT_EQ(without_processor->Identity().flags, kSampledFlag);
  std::lock_guard<Mutex> lock(kept_->mu);
  EXPECT_TRUE(kept_->spans.empty());
}

TEST_F(ProviderTest, WithoutAnInstalledProviderASpanCarriesOnlyTheCallersContext) {
  // Fails if a test run earlier in the same process has installed a provider, because that pointer
  // stays set.
  ASSERT_EQ(InstalledTracerProvider(), nullptr);
  const SpanIdentity parent =
      *ParseTraceParent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  EXPECT_FALSE(StartSpan(SpanStartNamed("op"))->Identity().IsValid());
  std::shared_ptr<Span> span = StartSpan(SpanStartNamed("op", SpanKind::kServer, parent));
  EXPECT_FALSE(span->IsRecording());
  // Comparing the formatted text covers trace id, span id and flags at once: the span takes over
  // the parent's own span id and gets no new one.
  EXPECT_EQ(FormatTraceParent(span->Identity()), FormatTraceParent(parent));
}

TEST(ResourceTest, TheConfiguredNameWinsOverTheEnvironment) {
  struct Case {
    std::string configured, attributes, env_name, want_name;
    std::vector<std::pair<std::string, std::string>> others;
  };
  const Case cases[] = {
      {"cfg", "", "", "cfg", {}},
      {"cfg",
       "service.name=attr,team=a%20b, zone = z1 ",
       "env",
       "cfg",
       {{"team", "a b"}, {"zone", "z1"}}},
      {"", "service.name=attr", "", "attr", {}},
      {"", "service.name=attr", "env", "env", {}},
      {"cfg", "broken,=x,k=v", "", "cfg", {{"k", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    const Resource resource = MakeResource(c.configured, c.attributes, c.env_name);
    EXPECT_EQ(ServiceName(resource), c.want_name);
    // The one extra attribute is "service.name". In the second case "attr", "env" and "cfg" are
    // all set for it, yet 2 + 1 = 3 attributes remain, so overriding replaces and does not append.
    EXPECT_EQ(resource.attributes.size(), c.others.size() + 1);
    for (const auto& [key, value] : c.others) {
      EXPECT_EQ(Find(resource.attributes, key), AttributeValue(value)) << key;
    }
  }
}

}  // namespace
}  // namespace framework::telemetry
