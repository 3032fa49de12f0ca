#include "framework/logging/encoder.h"

#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "framework/core/json_string.h"

namespace framework::logging {
namespace {

// False, with nothing written, for a number that JSON cannot hold (NaN, infinities).
bool AppendJsonValue(std::string& out, const FieldValue& value) {
  struct Visitor {
    std::string& out;
    bool operator()(const std::string& text) const {
      AppendJsonString(out, text);
      return true;
    }
    bool operator()(bool flag) const {
      out += flag ? "true" : "false";
      return true;
    }
    bool operator()(int64_t number) const {
      fmt::format_to(std::back_inserter(out), "{}", number);
      return true;
    }
    bool operator()(uint64_t number) const {
      fmt::format_to(std::back_inserter(out), "{}", number);
      return true;
    }
    bool operator()(double number) const {
      if (!std::isfinite(number)) return false;
      fmt::format_to(std::back_inserter(out), "{}", number);
      return true;
    }
    bool operator()(const std::vector<std::string>& texts) const {
      out += '[';
      for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        AppendJsonString(out, texts[i]);
      }
      out += ']';
      return true;
    }
  };
  return std::visit(Visitor{out}, value);
}

const char* LevelColour(std::string_view level) {
  if (level == "info") return "34";
  if (level == "stat") return "32";
  if (level == "slow" || level == "debug") return "33";
  return "31";
}

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point when, const std::string& layout) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  if (!layout.empty()) {
    std::tm local{};
    localtime_r(&seconds, &local);
    // strftime gives 0 both for a buffer too small and for an empty result; a trailing space
    // makes the result never empty, so 0 always asks for a larger buffer.
    const std::string marked = layout + ' ';
    std::string out(marked.size() * 2 + 64, '\0');
    for (;;) {
      const size_t length = std::strftime(out.data(), out.size(), marked.c_str(), &local);
      if (length > 0) {
        out.resize(length - 1);
        return out;
      }
      out.resize(out.size() * 2);
    }
  }
  // The local-time conversion takes a process-wide lock; each thread converts once per second
  // and reuses the date, time and offset for the lines of that second.
  struct SecondText {
    std::time_t seconds = -1;
    std::string date_time;  // 2024-03-05T14:07:09
    std::string offset;     // +08:00, or Z
  };
  thread_local SecondText cached;
  if (cached.seconds != seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    cached.date_time = buffer;
    const long offset = local.tm_gmtoff;
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    cached.offset = offset == 0 ? "Z"
                                : fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+',
                                              minutes / 60, minutes % 60);
    cached.seconds = seconds;
  }
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) %
                std::chrono::seconds(1);
  if (millis.count() < 0) millis += std::chrono::seconds(1);
  const auto ms = static_cast<int>(millis.count());
  std::string out;
  out.reserve(cached.date_time.size() + 4 + cached.offset.size());
  out += cached.date_time;
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += cached.offset;
  return out;
}

Result<std::string> EncodeJson(const LineHead& head, const Fields& fields) {
  // Members in key order; of equal keys the later one counts, and the head's three come last so
  // that they replace fields of the same name.
  struct Member {
    std::string_view key;
    const FieldValue* value = nullptr;  // null: `text` is the value
    std::string_view text;
  };
  // A line's members fit on the stack unless it has unusually many fields.
  constexpr size_t kOnStack = 24;
  std::array<Member, kOnStack> on_stack;
  std::vector<Member> on_heap;
  const size_t count = fields.size() + 3;
  std::span<Member> members(on_stack.data(), count);
  if (count > kOnStack) {
    on_heap.resize(count);
    members = on_heap;
  }
  for (size_t i = 0; i < fields.size(); ++i) members[i] = {fields[i].key, &fields[i].value, {}};
  members[count - 3] = {"@timestamp", nullptr, head.timestamp};
  members[count - 2] = {"level", nullptr, head.level};
  members[count - 1] = {"content", &head.content, {}};
  // Insertion sort: stable, and without the scratch buffer of a merge sort; a line has few fields.
  for (size_t i = 1; i < members.size(); ++i) {
    const Member member = members[i];
    size_t j = i;
    for (; j > 0 && member.key < members[j - 1].key; --j) members[j] = members[j - 1];
    members[j] = member;
  }

  std::string out = "{";
  out.reserve(256);
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (out.size() > 1) out += ',';
    AppendJsonString(out, members[i].key);
    out += ':';
    if (members[i].value == nullptr) {
      AppendJsonString(out, members[i].text);
    } else if (!AppendJsonValue(out, *members[i].value)) {
      return Error::New(
          fmt::format("log line not written: field \"{}\" holds {}, which is not a finite number",
                      members[i].key, ValueText(*members[i].value)));
    }
  }
  out += "}\n";
  return out;
}

std::string EncodePlain(const LineHead& head, const Fields& fields, bool colour) {
  std::string out(head.timestamp);
  out += '\t';
  if (colour) out += fmt::format("\x1b[1;{}m", LevelColour(head.level));
  out += ' ';
  out += head.level;
  out += ' ';
  if (colour) out += "\x1b[0m";
  out += '\t';
  out += ValueText(head.content);
  for (const auto& field : fields) {
    out += '\t';
    out += field.key;
    out += '=';
    out += ValueText(field.value);
  }
  out += '\n';
  return out;
}

bool ColourWanted(bool stdout_is_terminal, const char* no_color, const char* term) {
  const bool no_color_set = no_color != nullptr && no_color[0] != '\0';
  const bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
  return stdout_is_terminal && !no_color_set && !dumb;
}

}  // namespace framework::logging
