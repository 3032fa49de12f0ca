#include "framework/core/call_context.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "framework/core/error.h"

namespace framework {
namespace {

using std::chrono::milliseconds;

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
  auto now = SystemClock().Now();
  CallContext call =
      CallContext::ForCall("/a.B/C", "ipv4:127.0.0.1:1", {}, now + milliseconds(500));
  EXPECT_EQ(*call.WithDeadline(now + milliseconds(100)).Deadline(), now + milliseconds(100));
  EXPECT_EQ(*call.WithDeadline(now + milliseconds(900)).Deadline(), now + milliseconds(500));
  EXPECT_FALSE(CallContext::Background().Deadline().has_value());

  CallContext passed = call.WithDeadline(now - milliseconds(1));
  EXPECT_EQ(passed.Reason(), CancelReason::kDeadlineExceeded);
  EXPECT_EQ(*passed.Remaining(), Clock::Duration::zero());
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

TEST(CallContextTest, ReasonTellsWhichCameFirst) {
  struct Case {
    const char* name;
    std::chrono::milliseconds cancel_at;  // negative: never cancelled
    std::chrono::milliseconds look_at;
    CancelReason want;
  };
  // The deadline is at 100 ms.
  const Case cases[] = {
      {"running", milliseconds(-1), milliseconds(50), CancelReason::kNone},
      {"deadline passed", milliseconds(-1), milliseconds(100), CancelReason::kDeadlineExceeded},
      {"cancelled first", milliseconds(60), milliseconds(500), CancelReason::kCancelled},
      {"cancelled after the deadline", milliseconds(150), milliseconds(150),
       CancelReason::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    CallContext ctx =
        CallContext::ForCall("/a.B/C", "", {}, clock.Now() + milliseconds(100), nullptr, {}, clock);
    if (c.cancel_at >= milliseconds(0)) {
      clock.Advance(c.cancel_at);
      ctx.Cancel();
      clock.Advance(c.look_at - c.cancel_at);
    } else {
      clock.Advance(c.look_at);
    }
    EXPECT_EQ(ctx.Reason(), c.want) << c.name;
    const Error err = ctx.Err();
    switch (c.want) {
      case CancelReason::kNone:
        EXPECT_TRUE(err.ok()) << c.name;
        break;
      case CancelReason::kCancelled:
        EXPECT_TRUE(err.Is(ErrCanceled())) << c.name;
        EXPECT_EQ(err.Text(), "context canceled");
        break;
      case CancelReason::kDeadlineExceeded:
        EXPECT_TRUE(err.Is(ErrDeadlineExceeded())) << c.name;
        EXPECT_EQ(err.Text(), "context deadline exceeded");
        break;
    }
    EXPECT_FALSE(err.Code().has_value()) << "a context's errors carry no status code";
  }
}

TEST(CallContextTest, OnDoneWakesAPollOnAnEventfd) {
  CallContext root = CallContext::Background();
  CallContext ctx = root.WithCancel();
  const int wake = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  DoneRegistration registration = ctx.OnDone([wake] {
    uint64_t one = 1;
    EXPECT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    root.Cancel();
  });
  pollfd fds{wake, POLLIN, 0};
  EXPECT_EQ(poll(&fds, 1, 60'000), 1) << "woken by the cancellation, not by the time-out";
  EXPECT_EQ(ctx.Reason(), CancelReason::kCancelled);
  canceller.join();
  close(wake);
}

TEST(CallContextTest, OnDoneRunsOnceAndNotAfterUnregistering) {
  int runs = 0;
  CallContext ctx = CallContext::Background();
  {
    DoneRegistration gone = ctx.OnDone([&runs] { runs += 100; });
  }
  DoneRegistration kept = ctx.OnDone([&runs] { ++runs; });
  ctx.Cancel();
  ctx.Cancel(CancelReason::kDeadlineExceeded);
  EXPECT_EQ(runs, 1);
  DoneRegistration late = ctx.OnDone([&runs] { runs += 10; });
  EXPECT_EQ(runs, 11) << "registered after the end: runs at once";
}

TEST(CallContextTest, DeadlinesSaturateInsteadOfOverflowing) {
  // A monotonic clock far from its start, so that a time-out of centuries overflows it.
  ManualClock clock(Clock::TimePoint{} + std::chrono::hours(1000),
                    std::chrono::system_clock::time_point{});
  const auto wall = clock.WallNow();
  using std::chrono::hours;
  using std::chrono::system_clock;
  EXPECT_EQ(MonotonicDeadline(wall + milliseconds(250), clock), clock.Now() + milliseconds(250));
  EXPECT_EQ(MonotonicDeadline(wall - hours(1), clock), clock.Now() - hours(1));
  // The largest time-out callers send, 2562047 hours, and beyond.
  EXPECT_EQ(MonotonicDeadline(wall + hours(2562047), clock), std::nullopt);
  EXPECT_EQ(MonotonicDeadline(system_clock::time_point::max(), clock), std::nullopt);
  auto long_past = MonotonicDeadline(system_clock::time_point::min(), clock);
  ASSERT_TRUE(long_past.has_value());
  EXPECT_LE(*long_past, clock.Now());

  CallContext ctx = CallContext::Background(clock).WithTimeout(Clock::Duration::max());
  EXPECT_EQ(ctx.Deadline(), Clock::TimePoint::max());
  EXPECT_FALSE(ctx.Done());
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

TEST(CallContextTest, DetachedKeepsAnnotationsButNotTheCallOrItsEnd) {
  const auto now = SystemClock().Now();
  CallContext call =
      CallContext::ForCall("/a.B/C", "ipv4:127.0.0.1:5", {{"app", "x"}}, now + milliseconds(100));
  call.AddLogField("k", "v");
  call.SetBaggage({{"b", "1"}});

  CallContext later = call.Detached(now + milliseconds(900));
  CallContext unbounded = call.Detached(std::nullopt);
  call.Cancel();

  EXPECT_FALSE(later.Done()) << "the call's end does not reach it";
  EXPECT_EQ(*later.Deadline(), now + milliseconds(900)) << "not bounded by the call's deadline";
  EXPECT_FALSE(unbounded.Deadline().has_value());
  EXPECT_EQ(later.LogFields(), call.LogFields());
  EXPECT_EQ(later.Baggage(), call.Baggage());
  EXPECT_TRUE(later.Method().empty());
  EXPECT_TRUE(later.MetadataValues("app").empty());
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

TEST(ErrorTest, WrappingKeepsWhatLiesUnderneath) {
  const Error not_found = Error::New("sql: no rows in result set");
  const Error duplicate =
      Error::WithDetail({ErrorDetail::Kind::kMysql, 1062}, "Duplicate entry 'a' for key 'PRIMARY'");
  const Error twice = Error::Wrap(Error::Wrap(duplicate, "insert: " + duplicate.Text()),
                                  "add action log: insert: " + duplicate.Text(), 2);
  EXPECT_TRUE(twice.Is(duplicate));
  EXPECT_FALSE(twice.Is(not_found));
  EXPECT_EQ(twice.Find(ErrorDetail::Kind::kMysql), 1062);
  EXPECT_EQ(twice.Find(ErrorDetail::Kind::kPlatform), std::nullopt);
  EXPECT_EQ(twice.Text(), "add action log: insert: Duplicate entry 'a' for key 'PRIMARY'");
  EXPECT_EQ(twice.Code(), 2);
  EXPECT_FALSE(twice.Cause().Code().has_value()) << "codes stay with their own error";
  EXPECT_TRUE(Error::Wrap(Error::Wrap(not_found, "a"), "b").Is(not_found));
  EXPECT_TRUE(Error::Wrap(Error(), "plain").Cause().ok());
}

TEST(ErrorTest, AResultFromAnEmptyErrorIsAFailure) {
  Result<int> result = Error();
  EXPECT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(EmptyResultError()));
  EXPECT_EQ(result.error().Code(), 13);
  EXPECT_THROW(result.value(), std::bad_optional_access);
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
