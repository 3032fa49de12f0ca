// libFuzzer target: arbitrary bytes as a statement and its arguments, rendered into a log text.
// Bytes 0xff separate the parts: the statement first, then one argument each, whose first byte
// picks its kind and whose other bytes are its value. Rendering may refuse, but must never crash,
// must put each argument where a `?` stood (so that standing the marks back in gives the
// statement again), must give a text its quoted form that reads back as the text, and must give
// the same answer again after other statements have come and gone through the thread's layouts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "framework/sql/log_text.h"

namespace {

using framework::sql::Value;

// The seconds that a Time (nanoseconds of the system clock) holds: about 1678 to 2262.
constexpr int64_t kFirstSecond = -9'000'000'000;
constexpr int64_t kLastSecond = 9'000'000'000;

int64_t NumberOf(std::string_view bytes) {
  int64_t number = 0;
  std::memcpy(&number, bytes.data(), std::min(bytes.size(), sizeof number));
  return number;
}

Value ValueOf(std::string_view part) {
  const std::string_view payload = part.substr(1);
  switch (static_cast<uint8_t>(part[0]) % 6) {
    case 0:
      return std::string(payload);
    case 1:
      return framework::sql::NullString{std::string(payload), !payload.empty()};
    case 2:
      return NumberOf(payload);
    case 3:
      return !payload.empty() && payload[0] % 2 == 1;
    case 4: {
      double number = 0;
      std::memcpy(&number, payload.data(), std::min(payload.size(), sizeof number));
      return number;
    }
    default: {
      const uint64_t span = static_cast<uint64_t>(kLastSecond - kFirstSecond) + 1;
      const auto second =
          kFirstSecond + static_cast<int64_t>(static_cast<uint64_t>(NumberOf(payload)) % span);
      return framework::sql::Time(std::chrono::seconds(second));
    }
  }
}

// The text that the quoted form `quoted` of a text stands for; false when it is not one.
bool ReadBack(std::string_view quoted, std::string& text) {
  if (quoted.size() < 2 || quoted.front() != '\'' || quoted.back() != '\'') return false;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\'') return false;  // a quote that ends the text early
    if (quoted[i] != '\\') {
      text += quoted[i];
      continue;
    }
    if (++i + 1 >= quoted.size()) return false;
    switch (quoted[i]) {
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case '\\':
      case '\'':
      case '"':
        text += quoted[i];
        break;
      case 'x':
        if (quoted.substr(i, 3) == "x00")
          text += '\0';
        else if (quoted.substr(i, 3) == "x1a")
          text += '\x1a';
        else
          return false;
        i += 2;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = input.find('\xff', start);
    parts.push_back(input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::string_view query = parts[0];
  std::vector<Value> args;
  for (size_t k = 1; k < parts.size(); ++k) {
    if (!parts[k].empty()) args.push_back(ValueOf(parts[k]));
  }

  const auto text = framework::sql::BuildLogText(query, args);
  if (args.empty() && (!text.ok() || text.value() != query)) __builtin_trap();
  const auto marks_back =
      framework::sql::Substitute(query, args, [](std::string& out, const Value&) { out += '?'; });
  if (!args.empty() &&
      (marks_back.ok() != text.ok() || (text.ok() && marks_back.value() != query))) {
    __builtin_trap();
  }
  for (const Value& value : args) {
    const auto* plain = std::get_if<std::string>(&value);
    std::string read;
    if (plain != nullptr &&
        (!ReadBack(framework::sql::RenderValue(value), read) || read != *plain)) {
      __builtin_trap();
    }
  }
  // More statement texts than the thread keeps layouts of, then this one again.
  for (int other = 0; other < 5; ++other) {
    (void)framework::sql::BuildLogText(std::string(query) + std::string(other + 1, '?'), args);
  }
  const auto again = framework::sql::BuildLogText(query, args);
  if (again.ok() != text.ok() || (text.ok() && again.value() != text.value())) __builtin_trap();
  return 0;
}
