#include "framework/logging/context_logger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/logging/test_writer.h"

namespace framework::logging {
namespace {

using namespace std::chrono_literals;
using testing::Collect;
using testing::ExpectInChild;

CallContext TracedContext() {
  SpanIdentity span;
  for (size_t i = 0; i < span.trace_id.size(); ++i) span.trace_id[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < span.span_id.size(); ++i) span.span_id[i] = static_cast<uint8_t>(0xa0 + i);
  CallContext ctx = CallContext::Background();
  ctx.SetSpan(nullptr, span);
  ctx.AddLogField("user", "u1");
  return ctx;
}

TEST(ContextLoggerTest, FieldOrderOwnCallCallerTraceSpanContext) {
  ExpectInChild([] {
    config::LogConf conf;
    conf.Encoding = "plain";
    if (auto e = logx::SetUp(conf)) return e.Text();
    auto sink = Collect();
    ContextLogger logger(TracedContext());
    const int line = __LINE__ + 2;
    logger.WithFields({{"own", "1"}}).WithDuration(1500us).WithFields({{"later", true}});
    logger.Infow("msg", {{"call", int64_t{2}}});
    const std::string want =
        "\t info \tmsg\town=1\tduration=1.5ms\tlater=true\tcall=2\tcaller=logging/"
        "context_logger_test.cc:" +
        std::to_string(line) +
        "\ttrace=0102030405060708090a0b0c0d0e0f10\tspan=a0a1a2a3a4a5a6a7\tuser=u1\n";
    const auto lines = sink->Lines();
    if (lines.size() != 1 || lines[0].line.find(want) == std::string::npos) {
      return "line: " + (lines.empty() ? std::string() : lines[0].line);
    }
    return std::string();
  });
}

TEST(ContextLoggerTest, FourFormsPerLevelAndJsonKeyOrder) {
  auto sink = Collect();
  ContextLogger logger(TracedContext());
  logger.WithDuration(2ms);
  logger.Debug("a", 1, 2);
  logger.Infof("%d rows", 3);
  logger.Errorv(int64_t{42});
  logger.Sloww("slow call", {{"sql", "select 1"}});
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  struct Want {
    Kind kind;
    nlohmann::json content;
  };
  const Want wants[] = {{Kind::kDebug, "a1 2"},
                        {Kind::kInfo, "3 rows"},
                        {Kind::kError, 42},
                        {Kind::kSlow, "slow call"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, wants[i].kind) << lines[i].line;
    EXPECT_EQ(nlohmann::json::parse(lines[i].line)["content"], wants[i].content) << lines[i].line;
  }
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(lines[1].line);
  for (const auto& item : ordered.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"@timestamp", "caller", "content", "duration", "level",
                                            "span", "trace", "user"}));
}

TEST(ContextLoggerTest, NoTraceWithoutValidSpanAndWithContextSwitches) {
  auto sink = Collect();
  ContextLogger logger(CallContext::Background());
  logger.Info("plain");
  logger.WithContext(TracedContext()).Info("traced");
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto first = nlohmann::json::parse(lines[0].line);
  EXPECT_FALSE(first.contains("trace"));
  EXPECT_FALSE(first.contains("span"));
  EXPECT_EQ(nlohmann::json::parse(lines[1].line)["span"], "a0a1a2a3a4a5a6a7");
}

}  // namespace
}  // namespace framework::logging
