#include "framework/config/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "framework/config/duration.h"

namespace framework::config {
namespace {

using std::chrono::nanoseconds;

TEST(QuoteTest, EscapesLikeTheMessagesExpect) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"Mysql.DataSource", R"("Mysql.DataSource")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x7f\0", 3), R"("\x01\x7f\x00")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
      {"\xFF\xC3", R"("\xff\xc3")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong form
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xC2\xA0\xE2\x80\xA8", R"("\u00a0\u2028")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"${HOME}", R"("${HOME}")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(ParseIntTest, ReadsBaseTenSixtyFourBit) {
  const struct {
    std::string in;
    int64_t want;
  } good[] = {{"42", 42},
              {"+7", 7},
              {"-0", 0},
              {"9223372036854775807", std::numeric_limits<int64_t>::max()},
              {"-9223372036854775808", std::numeric_limits<int64_t>::min()}};
  for (const auto& c : good) {
    auto n = ParseInt(c.in);
    ASSERT_TRUE(n.ok()) << c.in << ": " << n.error().Text();
    EXPECT_EQ(n.value(), c.want);
  }
  const struct {
    std::string in;
    std::string want;
  } bad[] = {
      {"1.5", R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"1_000", R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"1e3", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"+-1", R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x",
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"9223372036854775808x",
       R"(strconv.ParseInt: parsing "9223372036854775808x": invalid syntax)"},
  };
  for (const auto& c : bad) EXPECT_EQ(ParseInt(c.in).error().Text(), c.want) << c.in;
}

TEST(ParseFloatTest, ReadsDecimalForms) {
  const struct {
    std::string in;
    double want;
  } good[] = {{"1.5", 1.5},       {".5", 0.5},   {"5.", 5},   {"+1e3", 1000},
              {"-2.5E-1", -0.25}, {"1e-400", 0}, {"0.1", 0.1}};
  for (const auto& c : good) {
    auto f = ParseFloat(c.in);
    ASSERT_TRUE(f.ok()) << c.in << ": " << f.error().Text();
    EXPECT_EQ(f.value(), c.want) << c.in;
  }
  EXPECT_EQ(ParseFloat("1e400").error().Text(),
            R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  for (const char* in : {"", ".", "1e", "abc", "inf", "1.5x", "0x10"}) {
    EXPECT_EQ(ParseFloat(in).error().Text(),
              std::string("strconv.ParseFloat: parsing ") + Quote(in) + ": invalid syntax");
  }
}

TEST(FormatFloatTest, PlainDecimalWithFewestDigits) {
  const struct {
    double in;
    std::string want;
  } cases[] = {{0.1, "0.1"},
               {1.0, "1"},
               {685230.0, "685230"},
               {1e21, "1000000000000000000000"},
               {1e-7, "0.0000001"},
               {-0.0, "-0"},
               {1.0 / 3, "0.3333333333333333"}};
  for (const auto& c : cases) {
    auto text = FormatFloat(c.in);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), c.want);
    EXPECT_EQ(std::stod(text.value()), c.in);
  }
  EXPECT_EQ(FormatFloat(HUGE_VAL).error().Text(), "json: unsupported value: +Inf");
  EXPECT_EQ(FormatFloat(-HUGE_VAL).error().Text(), "json: unsupported value: -Inf");
  EXPECT_EQ(FormatFloat(std::nan("")).error().Text(), "json: unsupported value: NaN");
}

TEST(ParseDurationTest, AcceptsTheDurationSyntax) {
  using namespace std::chrono_literals;
  const struct {
    std::string in;
    nanoseconds want;
  } good[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"1s", 1s},
      {"500ms", 500ms},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"2h45m0.5s", 2h + 45min + 500ms},
      {"7us", 7us},
      {"7\xC2\xB5s", 7us},  // micro sign
      {"7\xCE\xBCs", 7us},  // Greek mu
      {"3ns", 3ns},
      {"0.000000001s", 1ns},
      {"1.0000000000000000000001s", 1s},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d.value(), c.want) << c.in;
  }
  const struct {
    std::string in;
    std::string want;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1\xFFs", R"(time: unknown unit "\xffs" in duration "1\xffs")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : bad) EXPECT_EQ(ParseDuration(c.in).error().Text(), c.want) << c.in;
}

}  // namespace
}  // namespace framework::config
