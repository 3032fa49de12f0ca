#include "framework/logging/encoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "framework/logging/cooldown.h"
#include "framework/logging/message.h"
#include "framework/logging/stack.h"

namespace framework::logging {
namespace {

using namespace std::chrono_literals;

std::string Json(const FieldValue& content, const Fields& fields) {
  auto line = EncodeJson({"T", "info", content}, fields);
  EXPECT_TRUE(line.ok()) << line.error().Text();
  return line.ok() ? line.value() : "";
}

TEST(EncodeJsonTest, SortsKeysLetsLaterFieldsWinAndSetsTheHeadOverFields) {
  const Fields fields = {{"b", "first"},
                         {"a", int64_t{-1}},
                         {"b", "second"},
                         {"level", "bogus"},
                         {"Z", uint64_t{7}},
                         {"truncated", true},
                         {"list", std::vector<std::string>{"x", "y"}},
                         {"ratio", 0.5}};
  EXPECT_EQ(Json("hello", fields),
            "{\"@timestamp\":\"T\",\"Z\":7,\"a\":-1,\"b\":\"second\",\"content\":\"hello\","
            "\"level\":\"info\",\"list\":[\"x\",\"y\"],\"ratio\":0.5,\"truncated\":true}\n");
}

TEST(EncodeJsonTest, EscapesTexts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a<b>&c", R"(a\u003cb\u003e\u0026c)"},
      {"q\"\\/", R"(q\"\\/)"},
      {"l1\nl2\r\t\x01\x1f", R"(l1\nl2\r\t\u0001\u001f)"},
      {"\xE2\x80\xA8", R"(\u2028)"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      // A multi-byte character cut short, and bytes that are never UTF-8, become U+FFFD.
      {"ab\xE2\x82", R"(ab\ufffd\ufffd)"},
      {"\xC3", R"(\ufffd)"},
      {"\xC0\xAF", R"(\ufffd\ufffd)"},            // overlong '/'
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},  // surrogate half
      {"\xFF\x61", R"(\ufffda)"},
  };
  for (const auto& c : cases) {
    const std::string line = Json(c.in, {});
    EXPECT_NE(line.find("\"content\":\"" + c.out + "\""), std::string::npos) << line;
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(EncodeJsonTest, ContentKeepsItsTypeAndNonFiniteNumbersFail) {
  EXPECT_NE(Json(int64_t{42}, {}).find("\"content\":42,"), std::string::npos);
  auto line = EncodeJson({"T", "info", FieldValue{std::nan("")}}, {});
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().Text(),
            R"(log line not written: field "content" holds nan, which is not a finite number)");
}

TEST(EncodePlainTest, TabSeparatedWithOptionalColour) {
  const Fields fields = {{"caller", "logging/x.cc:3"}, {"n", int64_t{5}}, {"ok", false}};
  EXPECT_EQ(EncodePlain({"T", "info", FieldValue{"hi"}}, fields, false),
            "T\t info \thi\tcaller=logging/x.cc:3\tn=5\tok=false\n");
  struct Case {
    const char* level;
    const char* colour;
  };
  const Case cases[] = {{"info", "34"}, {"error", "31"}, {"fatal", "31"}, {"alert", "31"},
                        {"slow", "33"}, {"debug", "33"}, {"stat", "32"}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodePlain({"T", c.level, FieldValue{"m"}}, {}, true),
              std::string("T\t\x1b[1;") + c.colour + "m " + c.level + " \x1b[0m\tm\n");
  }
}

TEST(ColourWantedTest, NeedsTerminalNoNoColorAndNoDumbTerm) {
  struct Case {
    bool tty;
    const char* no_color;
    const char* term;
    bool want;
  };
  const Case cases[] = {
      {true, nullptr, "xterm", true},   {true, "", nullptr, true},
      {false, nullptr, "xterm", false}, {true, "1", "xterm", false},
      {true, nullptr, "dumb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColourWanted(c.tty, c.no_color, c.term), c.want)
        << c.tty << " " << (c.no_color ? c.no_color : "-") << " " << (c.term ? c.term : "-");
  }
}

TEST(FormatTimestampTest, LocalTimeWithOffsetOrLayout) {
  const std::string saved = getenv("TZ") ? getenv("TZ") : "";
  const auto when = std::chrono::system_clock::time_point(1709618829123ms);  // 06:07:09.123 UTC
  struct Case {
    const char* tz;
    const char* layout;
    const char* want;
  };
  // A result far beyond any fixed buffer: 300 words of the date and time.
  std::string long_layout, long_result;
  for (int i = 0; i < 300; ++i) {
    long_layout += "%Y-%m-%d %H:%M:%S ";
    long_result += "2024-03-05 14:07:13 ";
  }
  // The zone is read once a second per thread, so each case lies in a second of its own.
  const Case cases[] = {
      {"UTC0", "", "2024-03-05T06:07:09.123Z"},
      {"CST-8", "", "2024-03-05T14:07:10.123+08:00"},
      {"NST+3:30", "", "2024-03-05T02:37:11.123-03:30"},
      {"CST-8", "%Y/%m/%d %H:%M:%S", "2024/03/05 14:07:12"},
      {"CST-8", long_layout.c_str(), long_result.c_str()},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    setenv("TZ", cases[i].tz, 1);
    tzset();
    EXPECT_EQ(FormatTimestamp(when + std::chrono::seconds(i), cases[i].layout), cases[i].want)
        << cases[i].tz;
  }
  if (saved.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", saved.c_str(), 1);
  }
  tzset();
}

TEST(MessageTest, JoinsPartsAndFormats) {
  EXPECT_EQ(JoinParts(ToPart("id"), 7, 8), "id7 8");
  EXPECT_EQ(JoinParts(ToPart(1), "a", 2.5, true), "1a2.5 true");
  EXPECT_EQ(JoinParts(ToPart(Error::New("e")), 3), "e 3");
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Sprintf("%d rows in %s", 3, "t"), "3 rows in t"},
      {Sprintf("%v|%s|%v", 7, true, Error::New("bad")), "7|true|bad"},
      {Sprintf("%+v\n\n%s", "boom", "stack"), "boom\n\nstack"},
      {Sprintf("%5.1f|%-4s|%04d|%x", 2.5, "ab", 42, 255), "  2.5|ab  |0042|ff"},
      {Sprintf("%.1fms", 1.25f), "1.2ms"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "x"), "[%d does not fit x]"},
      {Sprintf("%d %d", 1), "1 [%d has no value]"},
      {Sprintf("%d", 1, 2, "z"), "1[extra values: 2, z]"},
      {Sprintf("%z %"), "[%z is not a conversion] [% without a conversion]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(DurationText(1500us), "1.5ms");
  EXPECT_EQ(DurationText(0ns), "0.0ms");
}

TEST(StackCooldownTest, LetsOneLineThroughPerCooldownAndCountsTheRest) {
  StackCooldown cooldown(100);
  struct Step {
    int64_t now;
    bool write;
    int64_t discarded;
  };
  const Step steps[] = {
      {1000, true, 0}, {1050, false, 0}, {1100, false, 0}, {1101, true, 2}, {1300, true, 0}};
  for (const auto& s : steps) {
    const auto d = cooldown.Allow(s.now);
    EXPECT_EQ(d.write, s.write) << s.now;
    EXPECT_EQ(d.discarded, s.discarded) << s.now;
  }
  StackCooldown none(0);
  EXPECT_TRUE(none.Allow(5).write);
  EXPECT_TRUE(none.Allow(5).write);
}

TEST(CurrentStackTest, OneDemangledFramePerLine) {
  const std::string stack = CurrentStack(0);
  EXPECT_EQ(stack.rfind("#0 ", 0), 0u) << stack;
  EXPECT_EQ(stack.find("CurrentStack"), std::string::npos) << stack;
  EXPECT_NE(stack.find("testing::Test::Run()"), std::string::npos) << stack;
  EXPECT_NE(stack.find("\n#1 "), std::string::npos) << stack;
}

}  // namespace
}  // namespace framework::logging
