/*
 * Pins the exact results and messages of the configuration text helpers: quoting, number parsing,
 * float formatting and duration parsing. Each test walks tables of inputs, comparing parsed values
 * on success and the full error text on failure, so a change of wording breaks a test just as a
 * change of result does. The parsers' messages quote their input in the form the first test fixes,
 * so a change to Quote can also fail the parsing tests.
 */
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
    // A std::string, not a C string, so that a case can hold a NUL byte; that case passes its
    // length, 3, explicitly.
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

// Form is judged before range: 99999999999999999999x is too large as well, yet it is reported as
// not a whole number because of its last character.
TEST(ParseIntTest, ReadsBaseTenSixtyFourBit) {
  const struct {
    std::string in;
    int64_t want;
  } good[] = {{"42", 42},
              {"+7", 7},
              {"-0", 0},
              {"9223372036854775807", std::numeric_limits<int64_t>::max()},
              {"-9223372036854775808", std::numeric_limits<int64_t>::min()}};
  // The negative limit lies one further from zero than the positive one, so a parser that read the
  // magnitude into an int64_t and then negated it would fail the last case.
  for (const auto& c : good) {
    auto n = ParseInt(c.in);
    // ASSERT leaves the test at a failed parse, so value() is not reached on an error.
    ASSERT_TRUE(n.ok()) << c.in << ": " << n.error().Text();
    EXPECT_EQ(n.value(), c.want);
  }
  const struct {
    std::string in;
    std::string want;
  } bad[] = {
      {"1.5", R"("1.5" is not a whole number)"},
      {"", R"("" is not a whole number)"},
      {"-", R"("-" is not a whole number)"},
      {"1_000", R"("1_000" is not a whole number)"},
      {"1e3", R"("1e3" is not a whole number)"},
      {"+-1", R"("+-1" is not a whole number)"},
      {"9223372036854775808", R"("9223372036854775808" is out of range for a whole number)"},
      {"-9223372036854775809", R"("-9223372036854775809" is out of range for a whole number)"},
      {"99999999999999999999x", R"("99999999999999999999x" is not a whole number)"},
      {"9223372036854775808x", R"("9223372036854775808x" is not a whole number)"},
  };
  for (const auto& c : bad) EXPECT_EQ(ParseInt(c.in).error().Text(), c.want) << c.in;
}

// Overflow and underflow differ: 1e400 is an error, while 1e-400 is accepted as 0.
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
  EXPECT_EQ(ParseFloat("1e400").error().Text(), R"("1e400" is out of range for a number)");
  // The whole text must be a decimal number, so a valid start as in 1.5x is not enough, and inf
  // and 0x10 are refused although strtod reads both.
  for (const char* in : {"", ".", "1e", "abc", "inf", "1.5x", "0x10"}) {
    EXPECT_EQ(ParseFloat(in).error().Text(), Quote(in) + " is not a number");
  }
}

// The output has no exponent at either end of the scale, so 1e21 is written as a 1 and 21 zeros.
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
    // Reading the text back must give the same double, so dropping digits may lose nothing. This
    // cannot check the sign of -0.0, which equals 0.0; the text comparison does that.
    EXPECT_EQ(std::stod(text.value()), c.in);
  }
  EXPECT_EQ(FormatFloat(HUGE_VAL).error().Text(), "+Inf is not a finite number");
  EXPECT_EQ(FormatFloat(-HUGE_VAL).error().Text(), "-Inf is not a finite number");
  EXPECT_EQ(FormatFloat(std::nan("")).error().Text(), "NaN is not a finite number");
}

// A duration is a sum of numbers with units, so 1m30s is 60 + 30 = 90 seconds. Only zero may stand
// without a unit.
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
  // Digits finer than a nanosecond are dropped, not refused, as the 1.0000000000000000000001s case
  // shows.
  for (const auto& c : good) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d.value(), c.want) << c.in;
  }
  const struct {
    std::string in;
    std::string want;
  } bad[] = {
      {"", R"("" is not a duration)"},
      {"x", R"("x" is not a duration)"},
      {"-", R"("-" is not a duration)"},
      {".s", R"(".s" is not a duration)"},
      {"s", R"("s" is not a duration)"},
      {"1", R"("1" is not a duration: the number 1 has no unit)"},
      {"1s2", R"("1s2" is not a duration: the number 2 has no unit)"},
      {"1d", R"("1d" is not a duration: unknown unit "d")"},
      {"1s ", R"("1s " is not a duration: unknown unit "s ")"},
      {"1\xFFs", R"("1\xffs" is not a duration: unknown unit "\xffs")"},
      {"9223372036854775808ns", R"("9223372036854775808ns" is out of range for a duration)"},
      {"9223372036854775807ns1ns", R"("9223372036854775807ns1ns" is out of range for a duration)"},
      {"9223372036854775808ns9223372036854775808ns",
       R"("9223372036854775808ns9223372036854775808ns" is out of range for a duration)"},
      {"3000000h", R"("3000000h" is out of range for a duration)"},
      {"99999999999999999999s", R"("99999999999999999999s" is out of range for a duration)"},
  };
  // The range check covers the sum as well as each part: two parts of 9223372036854775808ns add up
  // to 2^64, which would wrap to 0 in unsigned 64-bit arithmetic. 3000000h is 1.08e19 ns, above
  // the limit of about 9.22e18.
  for (const auto& c : bad) EXPECT_EQ(ParseDuration(c.in).error().Text(), c.want) << c.in;
}

}  // namespace
}  // namespace framework::config
