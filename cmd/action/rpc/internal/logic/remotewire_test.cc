/*
 * Checks the mapping in remotewire.cc on literal JSON texts, without any exchange. The tests cover
 * the lookup document, the rendering of values, the parsing of replies and the mapping of rows
 * with its limits. Several error texts are compared whole and others by their beginning, so a
 * change of wording there shows up here. The tests share no data; the first one changes the time
 * zone of the process and removes its setting at the end.
 */
#include "cmd/action/rpc/internal/logic/remotewire.h"

#include <grpcpp/support/status_code_enum.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace logic {
namespace {

using nlohmann::json;

TEST(RemoteWireTest, QueryDocumentIsCompactSortedEscapedAndInLocalTime) {
  setenv("TZ", "Asia/Shanghai", 1);
  // localtime_r need not read TZ again by itself, so tzset makes the new zone take effect.
  tzset();
  // 2024-03-05 06:07:09 UTC is 14:07:09 in Shanghai.
  const auto now = std::chrono::system_clock::from_time_t(1709618829);
  EXPECT_EQ(QueryDocument("<a&b>\"", now),
            R"({"query":{"from":"2023-12-20 00:00:00","isBatchQuery":false,)"
            R"("queryConditions":[{"fieldName":"Ip","fieldValue":"\u003ca\u0026b\u003e\"",)"
            R"("operator":"equal"}],"to":"2024-03-05 14:07:09"}})");
  // TZ belongs to the whole process and would otherwise carry over into later tests.
  unsetenv("TZ");
  tzset();
}

// The numbers sit on both sides of each layout limit: 123456 (exponent 5) and 0.0001 (-4) stay
// plain, 1234567 (6) and 0.00001234 (-5) turn scientific. 18446744073709551616 is 2^64, one more
// than an unsigned 64-bit integer holds, so it is parsed as a double.
TEST(RemoteWireTest, ValuesReadAsInLogLines) {
  struct Case {
    const char* json;
    const char* text;
    const char* type;
  };
  const Case cases[] = {
      {"200", "200", "float64"},
      {"200.5", "200.5", "float64"},
      {"1000000", "1e+06", "float64"},
      {"123456", "123456", "float64"},
      {"1234567", "1.234567e+06", "float64"},
      {"0.0001", "0.0001", "float64"},
      {"0.00001234", "1.234e-05", "float64"},
      {"-1.5", "-1.5", "float64"},
      {"18446744073709551616", "1.8446744073709552e+19", "float64"},
      {"\"200\"", "200", "string"},
      {"true", "true", "bool"},
      {"null", "<nil>", "<nil>"},
      {R"({"b":[1,"x",null],"a":{"c":false}})", "map[a:map[c:false] b:[1 x <nil>]]", "object"},
      {"[]", "[]", "array"},
  };
  for (const Case& c : cases) {
    const json value = json::parse(c.json);
    EXPECT_EQ(ValueText(value), c.text) << c.json;
    EXPECT_EQ(TypeName(value), c.type) << c.json;
  }
  // Deep nesting is cut short instead of recursing without end.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The text is 64 opening brackets, "[...]" and 64 closing ones. Ten characters from position 62
  // are the last two opening brackets, the short form and three closing ones.
  EXPECT_EQ(ValueText(json::parse(deep)).substr(62, 10), "[[[...]]]]");
}

TEST(RemoteWireTest, ParsingReplies) {
  // All of these are valid JSON, so they pass the parser and fail at the object check.
  for (const char* body : {"[]", "\"x\"", "1", "true", "null"}) {
    auto reply = ParseReplyObject(body);
    ASSERT_FALSE(reply.ok()) << body;
    EXPECT_EQ(reply.error().Code(), grpc::StatusCode::INTERNAL) << body;
    EXPECT_EQ(reply.error().Text().rfind("panic: ", 0), 0u) << reply.error().Text();
  }
  // Bytes that are not UTF-8 read as U+FFFD, as callers of the service must get UTF-8.
  auto latin1 = ParseReplyObject("{\"msg\":\"caf\xE9 \xED\xA0\x80!\"}");
  ASSERT_TRUE(latin1.ok()) << latin1.error().Text();
  // The lone byte E9 becomes one U+FFFD; ED A0 80 would encode a surrogate, which UTF-8 forbids,
  // and becomes one for each of its three bytes.
  EXPECT_EQ(AddReply(latin1.value()).msg(), "caf\uFFFD \uFFFD\uFFFD\uFFFD!");

  auto html = ParseReplyObject("<html>502</html>");
  ASSERT_FALSE(html.ok());
  // A parse failure carries no status code, which sets it apart from the Internal errors above.
  EXPECT_FALSE(html.error().Code().has_value());
  EXPECT_EQ(html.error().Text().rfind("the remote log service's reply is not JSON: parse error", 0),
            0u)
      << html.error().Text();
}

// Shows that `total` is reported as sent, apart from truncation and saturation, while the entry
// count follows the rows and the capped padding. 1e300 saturates to 2147483647 and gives the one
// row plus kMaxPadding entries; a total sent as a string reads as 0.
TEST(RemoteWireTest, LookupRowsAndPadding) {
  struct Case {
    const char* data;
    int total;
    int entries;
  };
  const Case cases[] = {
      {R"({"total":3,"rows":[{"id":"a"}]})", 3, 3},
      {R"({"total":0,"rows":[{"id":"a"},{"id":"b"}]})", 0, 2},
      {R"({"total":2.9,"rows":[]})", 2, 2},
      {R"({"total":-5,"rows":[{"id":"a"}]})", -5, 1},
      {R"({"total":1e300,"rows":[{"id":"a"}]})", 2147483647, 1 + kMaxPadding},
      {R"({"total":-1e300,"rows":[]})", -2147483648, 0},
      {R"({"total":4})", 4, 0},
      {R"({"total":"4","rows":[null]})", 0, 1},
  };
  for (const Case& c : cases) {
    auto response = LookupResponse(json::parse(c.data));
    ASSERT_TRUE(response.ok()) << c.data << ": " << response.error().Text();
    EXPECT_EQ(response.value().total(), c.total) << c.data;
    EXPECT_EQ(response.value().data_size(), c.entries) << c.data;
  }
}

TEST(RemoteWireTest, AReplyOfTooManyRowsFailsBeforeItsEntriesAreMade) {
  json data = {{"total", 1}, {"rows", json::array()}};
  // The `<=` makes 100001 rows, one too many. Null rows suffice, as they map to empty entries
  // without a problem.
  for (int i = 0; i <= kMaxRows; ++i) data["rows"].push_back(nullptr);
  auto response = LookupResponse(data);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(), "the lookup reply holds 100001 rows, more than 100000");
  // Leaves exactly kMaxRows rows, the largest number accepted.
  data["rows"].erase(data["rows"].begin());
  EXPECT_TRUE(LookupResponse(data).ok()) << "as many rows as the bound are taken";
}

TEST(RemoteWireTest, RowMembersMatchExactlyFirstThenIgnoringCase) {
  auto response = LookupResponse(json::parse(
      R"({"rows":[{"subjectid":"lower","SubjectId":"exact","IP":"1.2.3.4","data":"d",
                   "ObjectName":null,"unknown":5},
                  {"\u017fubjectid":"long s","objectid":"o"},
                  {"\u212aey":1,"Requesturl":"u"}]})"));
  ASSERT_TRUE(response.ok()) << response.error().Text();
  ASSERT_EQ(response.value().data_size(), 3);
  const auto& first = response.value().data(0);
  EXPECT_EQ(first.subjectid(), "exact");
  EXPECT_EQ(first.ip(), "1.2.3.4");
  EXPECT_EQ(first.data(), "d");
  EXPECT_EQ(first.objectname(), "");
  EXPECT_EQ(response.value().data(1).subjectid(), "long s");
  EXPECT_EQ(response.value().data(1).objectid(), "o");
  EXPECT_EQ(response.value().data(2).requesturl(), "u");
}

// Four of the five rows fail and the null row does not. Problems name a field as the table spells
// it, so the member "ip" is reported as "Ip".
TEST(RemoteWireTest, EveryProblemOfTheRowsIsNamedInOneSortedText) {
  auto response = LookupResponse(json::parse(
      R"({"total":1,"rows":[{"Id":1,"ip":true},"row",{"executeDate":{"a":1}},[],null]})"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(),
            "5 error(s) decoding:\n\n"
            "* '[0].Id' expected type 'string', got unconvertible type 'float64'\n"
            "* '[0].Ip' expected type 'string', got unconvertible type 'bool'\n"
            "* '[1]' expected a map, got 'string'\n"
            "* '[2].ExecuteDate' expected type 'string', got unconvertible type 'object'\n"
            "* '[3]' expected a map, got 'array'");
}

}  // namespace
}  // namespace logic
