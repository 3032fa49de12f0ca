/*
 * Checks reply decoding and command encoding against literal byte streams. ReadAll() cuts a stream
 * at every byte and writes each reply as a short text, so a case is a comparison of two strings.
 */
#include "framework/redis/resp.h"

#include <gtest/gtest.h>

#include <string>

namespace framework::redis {
namespace {

// Feeds `stream` one byte at a time and gives the replies read, or the first error's text.
std::string ReadAll(const std::string& stream) {
  ReplyReader reader;
  std::string seen;
  for (char byte : stream) {
    if (Error error = reader.Feed(std::string_view(&byte, 1))) return error.Text();
    // Next() is called after each byte, so every unfinished beginning of a reply must give nullopt
    // and not an error.
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) return next.error().Text();
      if (!next.value()) break;
      const Reply& reply = *next.value();
      switch (reply.type) {
        case Reply::Type::kArray:
          // Only the outer count is written; the elements of an array do not show in the text.
          seen += "array(" + std::to_string(reply.elements.size()) + ") ";
          break;
        case Reply::Type::kInteger:
          seen += "integer(" + std::to_string(reply.integer) + ") ";
          break;
        case Reply::Type::kNil:
          seen += "nil ";
          break;
        default:
          seen += "text(" + reply.text + ") ";
      }
    }
  }
  return seen;
}

TEST(ReplyReaderTest, RepliesArriveWholeHoweverTheBytesAreCut) {
  struct Case {
    std::string stream;
    std::string seen;
  };
  // The string of length 3 in the first stream is "a\r\n": its own line break must not end it. The
  // array of 3000000000 is refused by hiredis itself, before the length check in resp.cc is asked,
  // hence the different text.
  const Case cases[] = {
      {"+PONG\r\n$3\r\na\r\n\r\n:-7\r\n$-1\r\n-ERR no\r\n",
       "text(PONG) text(a\r\n) integer(-7) nil text(ERR no) "},
      {"*2\r\n$1\r\nx\r\n*1\r\n:1\r\n", "array(2) "},
      {"*1048576\r\n", ""},  // the longest array allowed, still waiting for its elements
      {"*1048577\r\n", "redis: a reply announced an array of more than 1048576 elements"},
      {"*3000000000\r\n", "redis: Multi-bulk length out of range"},
      {"?what\r\n", "redis: Protocol error, got \"?\" as reply type byte"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAll(c.stream), c.seen) << c.stream;
}

TEST(ReplyReaderTest, CommandsAreArraysOfBulkStrings) {
  std::string out;
  AppendCommand(out, {"HGET", "key", std::string_view("a\0b", 3)});
  // The length is given because the literal contains a zero byte, at which the string would
  // otherwise end.
  EXPECT_EQ(out, std::string("*3\r\n$4\r\nHGET\r\n$3\r\nkey\r\n$3\r\na\0b\r\n", 32));
}

}  // namespace
}  // namespace framework::redis
