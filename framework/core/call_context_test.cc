#include "framework/core/call_context.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/core/error.h"

namespace framework {
namespace {

using std::chrono::milliseconds;
using Clock = CallContext::Clock;

TEST(CallContextTest, CancellationReachesChildrenButNotParents) {
  CallContext root = CallContext::Background();
  CallContext child = root.WithCancel();
  CallContext grandchild = child.WithCancel();

  grandchild.Cancel();
  EXPECT_EQ(grandchild.Reason(), CancelReason::kCancelled);
  EXPECT_FALSE(child.Done());

  child.Cancel(CancelReason::kDeadlineExceeded);
  EXPECT_EQ(child.Reason(), CancelReason::kDeadlineExceeded);
  EXPECT_EQ(grandchild.Reason(), CancelReason::kCancelled) << "first reason wins";
  EXPECT_FALSE(root.Done());

  root.Cancel();
  CallContext late = root.WithCancel();
  EXPECT_EQ(late.Reason(), CancelReason::kCancelled)
      << "a child of a cancelled context starts done";
}

TEST(CallContextTest, ChildDeadlineIsTheEarlierOne) {
  auto now = Clock::now();
  CallContext call =
      CallContext::ForCall("/a.B/C", "ipv4:127.0.0.1:1", {}, now + milliseconds(500));
  EXPECT_EQ(*call.WithDeadline(now + milliseconds(100)).Deadline(), now + milliseconds(100));
  EXPECT_EQ(*call.WithDeadline(now + milliseconds(900)).Deadline(), now + milliseconds(500));
  EXPECT_FALSE(CallContext::Background().Deadline().has_value());

  CallContext passed = call.WithDeadline(now - milliseconds(1));
  EXPECT_EQ(passed.Reason(), CancelReason::kDeadlineExceeded);
  EXPECT_EQ(*passed.Remaining(), Clock::duration::zero());
  EXPECT_FALSE(call.Done());
}

TEST(CallContextTest, WaitWakesOnCancelFromAnotherThread) {
  CallContext root = CallContext::Background();
  CallContext child = root.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    root.Cancel();
  });
  EXPECT_EQ(child.WaitFor(std::chrono::minutes(1)), CancelReason::kCancelled);
  canceller.join();
}

TEST(CallContextTest, MetadataAndCopiesShareCallData) {
  CallContext call = CallContext::ForCall("/a.B/C", "ipv4:127.0.0.1:5",
                                          {{"app", "x"}, {"app", "y"}}, std::nullopt);
  CallContext copy = call.WithTimeout(milliseconds(10));
  copy.AddLogField("k", "v");
  EXPECT_EQ(copy.MetadataValues("app"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(copy.Method(), "/a.B/C");
  EXPECT_TRUE(call.LogFields().empty()) << "log fields belong to the copy";
}

TEST(SpanIdentityTest, ValidityAndHex) {
  SpanIdentity id;
  EXPECT_FALSE(id.IsValid());
  id.trace_id[15] = 0xab;
  EXPECT_FALSE(id.IsValid());
  id.span_id[0] = 0x01;
  EXPECT_TRUE(id.IsValid());
  EXPECT_EQ(id.TraceIdHex(), "000000000000000000000000000000ab");
  EXPECT_EQ(id.SpanIdHex(), "0100000000000000");
}

TEST(ErrorTest, SentinelsCompareByIdentity) {
  Error not_found = Error::New("sql: no rows in result set");
  Error copy = not_found;
  Error same_text = Error::New("sql: no rows in result set");
  EXPECT_TRUE(copy.Is(not_found));
  EXPECT_FALSE(same_text.Is(not_found));
  EXPECT_TRUE(Error().ok());
  EXPECT_EQ(Error::WithCode(5, "x").Code(), 5);
  EXPECT_FALSE(Error::New("x").Code().has_value());
}

}  // namespace
}  // namespace framework
