/*
 * Checks the header parsers against tables of good and bad values, then Extract and Inject on
 * whole metadata. The parser tests pin down that one fault rejects the entire value. The Extract
 * tests show that the two headers succeed or fail separately, and that injected data comes back
 * equal.
 */
#include "framework/telemetry/tracing/propagation.h"

#include <gtest/gtest.h>

namespace framework::telemetry {
namespace {

// 32 and 16 hex digits, so that "00-", the two identifiers and "-01" join to exactly 55
// characters. The leading zeros of kSpan also show that formatting keeps them.
constexpr char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kSpan[] = "00f067aa0ba902b7";

TEST(TraceParentTest, ReadsOnlyWellFormedValues) {
  const std::string valid = std::string("00-") + kTrace + "-" + kSpan + "-01";
  struct Case {
    std::string value;
    bool readable;
    uint8_t flags;
  };
  // Each bad value differs from a good one in a single respect, so a failure points at one check.
  // For example, "-0" leaves 54 characters and fails on size, while "-0x" has all 55 and fails on
  // the digit.
  const Case cases[] = {
      {valid, true, 1},
      {std::string("00-") + kTrace + "-" + kSpan + "-00", true, 0},
      {" " + valid + " ", true, 1},
      // A later version may carry more fields; version 00 may not.
      {std::string("cc-") + kTrace + "-" + kSpan + "-01-what-comes-next", true, 1},
      {valid + "-extra", false, 0},
      {std::string("ff-") + kTrace + "-" + kSpan + "-01", false, 0},
      {std::string("00-") + "4BF92F3577B34DA6A3CE929D0E0E4736" + "-" + kSpan + "-01", false, 0},
      {std::string("00-00000000000000000000000000000000-") + kSpan + "-01", false, 0},
      {std::string("00-") + kTrace + "-0000000000000000-01", false, 0},
      {std::string("00-") + kTrace + "_" + kSpan + "-01", false, 0},
      {std::string("00-") + kTrace + "-" + kSpan + "-0", false, 0},
      {std::string("00-") + kTrace + "-" + kSpan + "-0x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::optional<SpanIdentity> identity = ParseTraceParent(c.value);
    // Must be an ASSERT: it leaves the test before an empty optional is dereferenced below.
    ASSERT_EQ(identity.has_value(), c.readable);
    if (!c.readable) continue;
    EXPECT_EQ(identity->TraceIdHex(), kTrace);
    EXPECT_EQ(identity->SpanIdHex(), kSpan);
    EXPECT_EQ(identity->flags, c.flags);
  }
}

TEST(BaggageTest, ReadsMembersOrNothing) {
  struct Case {
    std::string value;
    std::optional<Baggage> baggage;
  };
  // In the second case the blanks and the "ttl=3" property are dropped, and "a%2Cb%20c" is split
  // off as one member before it decodes to "a,b c".
  const Case cases[] = {
      {"user=alice", Baggage{{"user", "alice"}}},
      {" user = alice ; ttl=3 , tenant=a%2Cb%20c", Baggage{{"user", "alice"}, {"tenant", "a,b c"}}},
      {"user=", Baggage{{"user", ""}}},
      {"user", std::nullopt},
      {"user=alice,", std::nullopt},
      {"us er=alice", std::nullopt},
      {"user=al ice", std::nullopt},
      {"user=%zz", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseBaggage(c.value), c.baggage);
  }
  // k0 to k180 make 181 members in 1156 bytes, far below the 8192 limit, so it is the member count
  // that rejects them.
  std::string many;
  for (int i = 0; i < 181; ++i) many += (i ? ",k" : "k") + std::to_string(i) + "=v";
  EXPECT_EQ(ParseBaggage(many), std::nullopt);
}

TEST(ExtractTest, TakesTheCallersContextFromMetadata) {
  struct Case {
    std::string name;
    CallContext::Metadata metadata;
    bool remote;
    Baggage baggage;
  };
  const std::string traceparent = std::string("00-") + kTrace + "-" + kSpan + "-01";
  // "among other keys" puts entries on both sides of "traceparent" in key order, so the lookup has
  // to land in the middle.
  const Case cases[] = {
      {"both",
       {{"traceparent", traceparent}, {"baggage", "user=alice"}},
       true,
       {{"user", "alice"}}},
      {"among other keys", {{"app", "x"}, {"traceparent", traceparent}, {"zone", "y"}}, true, {}},
      {"first value counts",
       {{"traceparent", traceparent}, {"traceparent", "00-garbage"}},
       true,
       {}},
      {"invalid traceparent keeps the baggage",
       {{"traceparent", "00-garbage"}, {"baggage", "a=1"}},
       false,
       {{"a", "1"}}},
      {"absent", {{"app", "x"}}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Extracted extracted = Extract(c.metadata);
    EXPECT_EQ(extracted.remote.IsValid(), c.remote);
    if (c.remote) {
      EXPECT_EQ(FormatTraceParent(extracted.remote), traceparent);
    }
    EXPECT_EQ(extracted.baggage, c.baggage);
  }
}

TEST(ExtractTest, WhatIsInjectedIsExtractedAgain) {
  SpanIdentity identity = *ParseTraceParent(std::string("00-") + kTrace + "-" + kSpan + "-01");
  // The values hold characters that are separators in the header. It reads
  // "path=a%2Cb%3Bc=d%25,user=alice%20smith"; the "=" inside the first value stays plain because
  // parsing splits at the first one only.
  const Baggage baggage{{"user", "alice smith"}, {"path", "a,b;c=d%"}};
  CallContext::Metadata metadata;
  Inject(identity, baggage, metadata);
  const Extracted extracted = Extract(metadata);
  EXPECT_EQ(extracted.remote.TraceIdHex(), kTrace);
  EXPECT_EQ(extracted.remote.SpanIdHex(), kSpan);
  EXPECT_EQ(extracted.remote.flags, 1);
  EXPECT_EQ(extracted.baggage, baggage);

  CallContext::Metadata nothing;
  Inject(SpanIdentity(), {}, nothing);
  EXPECT_TRUE(nothing.empty());
}

}  // namespace
}  // namespace framework::telemetry
