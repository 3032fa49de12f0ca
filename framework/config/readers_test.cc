/*
 * Checks the three readers on their own, before any schema is involved. Trees are compared through
 * ToJson, which shows the kind of a value as well as its content: 5 is a number and "5" a string.
 * The YAML part covers scalar rules, normalisation and the limits on depth and size; the JSON and
 * TOML parts cover which text and kinds survive and the exact place that errors report.
 */
#include "framework/config/readers.h"

#include <gtest/gtest.h>

#include <string>

namespace framework::config {
namespace {

// The JSON text of the value of the only key of a YAML document "v: <scalar>".
std::string YamlScalar(const std::string& scalar) {
  // The scalar is pasted in unquoted, so quotes and tags in a row belong to the YAML being tested.
  auto tree = ReadYaml("v: " + scalar);
  if (!tree.ok()) return "error: " + tree.error().Text();
  return ToJson(tree.value().members.at(0).value);
}

// Base 60 works as in 1:30 = 60 + 30 = 90 and 190:20:30 = 190*3600 + 20*60 + 30 = 685230; a 60 in
// the last place is no valid digit, so 1:60 stays a string. A float needs a point and a signed
// exponent, which leaves 1e5 and 6.8523e5 as strings. 08 is not octal, and -.nan is no NaN form.
// 0x10000000000000000 is 2 to the 64th, so integers are not bound to 64 bits.
TEST(YamlReaderTest, ResolvesPlainScalarsByYaml11Rules) {
  const struct {
    std::string scalar;
    std::string json;
  } cases[] = {
      {"yes", "true"},
      {"Y", "true"},
      {"ON", "true"},
      {"On", "true"},
      {"True", "true"},
      {"off", "false"},
      {"n", "false"},
      {"NO", "false"},
      {"FALSE", "false"},
      {"tRUE", R"("tRUE")"},
      {"~", R"("")"},
      {"null", R"("")"},
      {"NULL", R"("")"},
      {"", R"("")"},
      {"!!null x", R"("")"},
      {R"("yes")", R"("yes")"},
      {"'5'", R"("5")"},
      {"!!str 5", R"("5")"},
      {"! 5", R"("5")"},
      {"0x1F", "31"},
      {"-0x1f", "-31"},
      {"0o17", "15"},
      {"017", "15"},
      {"0b101", "5"},
      {"1_000", "1000"},
      {"-0", "0"},
      {"+12", "12"},
      {"08", R"("08")"},
      {"0x", R"("0x")"},
      {"1:30", "90"},
      {"-190:20:30", "-685230"},
      {"1:60", R"("1:60")"},
      {"99999999999999999999", "99999999999999999999"},
      {"0x10000000000000000", "18446744073709551616"},
      {"6.8523e+5", "685230"},
      {"685.230_15e+03", "685230.15"},
      {"1.5", "1.5"},
      {".5", "0.5"},
      {"-1.", "-1"},
      {"0.1", "0.1"},
      {"1.0e-7", "0.0000001"},
      {"190:20:30.15", "685230.15"},
      {"1e5", R"("1e5")"},
      {"6.8523e5", R"("6.8523e5")"},
      {"1.2.3", R"("1.2.3")"},
      {"127.0.0.1", R"("127.0.0.1")"},
      {"127.0.0.1:8080", R"("127.0.0.1:8080")"},
      {"${HOME}", R"("${HOME}")"},
      {".inf", R"(error: ".inf" is not a finite number)"},
      {"-.Inf", R"(error: "-.Inf" is not a finite number)"},
      {".NaN", R"(error: ".NaN" is not a finite number)"},
      {"-.nan", R"("-.nan")"},
  };
  for (const auto& c : cases) EXPECT_EQ(YamlScalar(c.scalar), c.json) << c.scalar;
}

TEST(YamlReaderTest, NormalisesKeysAndNullsAtEveryDepth) {
  // The key n is a YAML 1.1 boolean and becomes "false", 2.50 loses its trailing zero, and the
  // sequence used as a key becomes its JSON text.
  auto tree = ReadYaml("1: a\ntrue: b\n~: c\n2.50: d\nn: [~, {x: null}, [1, 2]]\n? [k]\n: e\n");
  ASSERT_TRUE(tree.ok()) << tree.error().Text();
  EXPECT_EQ(ToJson(tree.value()),
            R"({"1":"a","true":"b","":"c","2.5":"d","false":["",{"x":""},[1,2]],"[\"k\"]":"e"})");
}

TEST(YamlReaderTest, FailsOnHostileDocumentsInsteadOfExhaustingTheProcess) {
  // Each of the eight lines holds ten references to the line before, so the small text stands for
  // 10 values at a, 100 at b and 100 million at h.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // An alias must follow its anchor, hence the letter before c, which the previous line defined.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // The self-reference would expand without end and is caught by the depth limit, not by the count
  // of values.
  const struct {
    std::string name;
    std::string doc;
    std::string want_prefix;
  } cases[] = {
      {"self-referencing alias", "&a [*a]", "the YAML text nests deeper than 256 levels"},
      {"deep nesting", std::string(300, '[') + std::string(300, ']'),
       "the YAML text nests deeper than 256 levels"},
      {"alias expansion", laughs,
       "the YAML text holds more than 100000 values once aliases are expanded"},
      {"syntax", "a: [1", "yaml-cpp: error at line 1"},
  };
  for (const auto& c : cases) {
    auto tree = ReadYaml(c.doc);
    ASSERT_FALSE(tree.ok()) << c.name;
    // Only the start is compared, so the rest of the YAML library's syntax message is free to
    // differ.
    EXPECT_EQ(tree.error().Text().substr(0, c.want_prefix.size()), c.want_prefix) << c.name;
  }
}

TEST(JsonReaderTest, KeepsNumberTextAndNull) {
  // The values of c, d and f try the integer paths: -0 becomes 0, d is too large for 64 bits and
  // keeps its digits, and f is the largest unsigned 64-bit value. The repeated key a stays as a
  // second member, in its place at the end.
  auto tree = ReadJson(
      R"({"a": 1.50E+2, "b": null, "c": -0, "d": 12345678901234567890123, "e": [true, "x"],
          "f": 18446744073709551615, "a": -7})");
  ASSERT_TRUE(tree.ok()) << tree.error().Text();
  EXPECT_EQ(ToJson(tree.value()),
            R"({"a":1.50E+2,"b":null,"c":0,"d":12345678901234567890123,"e":[true,"x"],)"
            R"("f":18446744073709551615,"a":-7})");
}

TEST(JsonReaderTest, ReportsTheReadersMessage) {
  // Columns count from 1: the six characters of the second document put the end of input at column
  // 7. The 300 brackets are never closed, but the depth limit stops the parse before the end is
  // reached.
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {R"({"a": )",
       "parse error at line 1, column 7: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"{} x",
       "parse error at line 1, column 4: syntax error while parsing value - invalid "
       "literal; last read: '{} x'; expected end of input"},
      {std::string(300, '['), "the JSON text nests deeper than 256 levels"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadJson(c.doc).error().Text(), c.want) << c.doc;
  // The byte FF cannot occur in UTF-8; only the failure is checked, not its wording.
  EXPECT_FALSE(ReadJson("\"\xFF\"").ok());
}

TEST(TomlReaderTest, KeepsKindsAndWritesDatesAsText) {
  // The date is unquoted in the source and still comes out as a string, while 2e3 is written out
  // as 2000.
  auto tree = ReadToml(
      "a = 1\nb = 1.5\nc = true\nd = \"x\"\ne = 1979-05-27\nf = 2e3\n[t]\nk = [1, \"two\"]\n");
  ASSERT_TRUE(tree.ok()) << tree.error().Text();
  EXPECT_EQ(ToJson(tree.value()),
            R"({"a":1,"b":1.5,"c":true,"d":"x","e":"1979-05-27","f":2000,"t":{"k":[1,"two"]}})");
}

// The position is that of the value, not of the key: in "x = inf" the value starts at column 5.
// The sign of -nan does not appear in the message.
TEST(TomlReaderTest, Failures) {
  EXPECT_EQ(ReadToml("x = inf").error().Text(),
            "TOML value at line 1, column 5: +Inf is not a finite number");
  EXPECT_EQ(ReadToml("a = 1\nx = -nan").error().Text(),
            "TOML value at line 2, column 5: NaN is not a finite number");
  const std::string syntax = ReadToml("a = \n").error().Text();
  // The first 31 characters end with the colon after the column, so the library's own description
  // is left out of the comparison.
  EXPECT_EQ(syntax.substr(0, 31), "TOML error at line 1, column 5:") << syntax;
}

}  // namespace
}  // namespace framework::config
