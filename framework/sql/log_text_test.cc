#include "framework/sql/log_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace framework::sql {
namespace {

TEST(LogTextTest, PutsEachArgumentInItsPlace) {
  struct Case {
    std::string query;
    std::vector<Value> args;
    std::string text;
  };
  const Case cases[] = {
      {"select 1 where a = ?", {}, "select 1 where a = ?"},
      {"a = ? and b = ?",
       {std::string("it's"), NullString{"", true}},
       "a = 'it\\'s' and b = { true}"},
      {"x = ?", {NullString{"v", true}}, "x = {v true}"},
      {"x = ?", {NullString{}}, "x = { false}"},
      {"x = ?",
       {std::string("a\"b\\c\n\r\x1a") + std::string(1, '\0')},
       "x = 'a\\\"b\\\\c\\n\\r\\x1a\\x00'"},
      {"x = ? and y = ? and z = ?", {int64_t{-42}, true, 1.5}, "x = -42 and y = 1 and z = 1.5"},
      {"x = '?' and `?` = \"?\" and y = ?",
       {std::string("v")},
       "x = '?' and `?` = \"?\" and y = 'v'"},
      {"x = 'a\\'?' and y = ?", {std::string("v")}, "x = 'a\\'?' and y = 'v'"},
      {"x = 'open ? ", {std::string("v")}, ""},
  };
  for (const auto& c : cases) {
    auto text = BuildLogText(c.query, c.args);
    if (c.text.empty()) {
      // A run that never closes swallows the mark.
      EXPECT_EQ(text.error().Text(), "0 arguments provided, not matching sql") << c.query;
      continue;
    }
    ASSERT_TRUE(text.ok()) << c.query << ": " << text.error().Text();
    EXPECT_EQ(text.value(), c.text);
  }
}

TEST(LogTextTest, RefusesWhenArgumentsAndMarksDoNotPairUp) {
  std::string twelve = "insert into t values (";
  for (int i = 0; i < 12; ++i) twelve += i == 0 ? "?" : ", ?";
  twelve += ")";
  const std::vector<Value> eleven(11, Value(std::string("a")));
  const std::vector<Value> thirteen(13, Value(std::string("a")));
  EXPECT_EQ(BuildLogText(twelve, eleven).error().Text(),
            "12 ? in sql, but only 11 arguments provided");
  EXPECT_EQ(BuildLogText(twelve, thirteen).error().Text(),
            "12 arguments provided, not matching sql");
  const std::vector<Value> one{std::string("a")};
  EXPECT_EQ(BuildLogText("x = ? and y = 'a\\", one).error().Text(), "no char after escape char");
  // The mark without an argument comes before the lone backslash, so it is what fails.
  EXPECT_EQ(BuildLogText("x = ? and y = ? and z = 'a\\", one).error().Text(),
            "2 ? in sql, but only 1 arguments provided");
}

// Texts are remembered by their bytes: the same buffer holding another statement is read anew.
TEST(LogTextTest, AStatementChangedInPlaceIsReadAgain) {
  const std::vector<Value> one{std::string("a")};
  std::string query = "x = ? and y = 1";
  EXPECT_EQ(BuildLogText(query, one).value(), "x = 'a' and y = 1");
  query[4] = '1';
  query[14] = '?';
  EXPECT_EQ(BuildLogText(query, one).value(), "x = 1 and y = 'a'");
}

}  // namespace
}  // namespace framework::sql
