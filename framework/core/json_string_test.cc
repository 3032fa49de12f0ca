#include "framework/core/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace framework {
namespace {

std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// Runs of plain bytes are looked at in blocks; a byte that needs care is found wherever it falls
// in a block, also in the last bytes of a text that no whole block covers.
TEST(JsonStringTest, FindsEveryByteThatNeedsCareAtEveryPosition) {
  struct Case {
    std::string byte;
    std::string written;
  };
  const Case cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"},
      {"\x1f", R"(\u001f)"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", R"(\ufffd)"},
      {"=", "="},
      {"\xE2\x80\xA8", R"(\u2028)"},
  };
  for (const auto& c : cases) {
    for (size_t before = 0; before <= 40; ++before) {
      for (const size_t after : {0, 1, 15, 16, 17}) {
        const std::string text = std::string(before, 'a') + c.byte + std::string(after, 'b');
        EXPECT_EQ(Json(text),
                  '"' + std::string(before, 'a') + c.written + std::string(after, 'b') + '"')
            << before << " before, " << after << " after " << c.written;
      }
    }
  }
}

// Several bytes that need care in one block, and sequences that cross from one block into the
// next: each pair of the cases, side by side, at every position.
TEST(JsonStringTest, WritesNeighbouringBytesThatNeedCareEachOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"&", R"(\u0026)"},
      {"\t", R"(\t)"},
      {"\x01", R"(\u0001)"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", R"(\ufffd)"},
      {"\xE2\x80", R"(\ufffd\ufffd)"},
      {"\xE2\x80\xA9", R"(\u2029)"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [first, first_written] : cases) {
    for (const auto& [second, second_written] : cases) {
      for (size_t before = 0; before <= 33; ++before) {
        const std::string pad(before, 'a');
        EXPECT_EQ(Json(pad + first + second + "z"),
                  '"' + pad + first_written + second_written + "z\"")
            << before << " before " << first_written << second_written;
      }
    }
  }
}

}  // namespace
}  // namespace framework
