/*
 * Does the work of FieldMap that does not depend on the record type: it turns cell text into
 * values, words the scan errors and writes the column lists of statements. FieldMap::Put picks a
 * reader by the type of the field and replaces the reader's own error with ValueScanError, which
 * adds the column and the value. The one thing kept between calls is a constant error.
 */
#include "framework/sql/field_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

namespace framework::sql {
namespace {

bool Left(std::string_view name, std::initializer_list<std::string_view> leave_out) {
  return std::find(leave_out.begin(), leave_out.end(), name) != leave_out.end();
}

// Each name not left out, between backquotes and followed by `suffix`, joined by ",".
std::string Joined(const std::vector<std::string>& names,
                   std::initializer_list<std::string_view> leave_out, std::string_view suffix) {
  std::string out;
  for (const auto& name : names) {
    if (Left(name, leave_out)) continue;
    // Testing the output rather than the position avoids a leading comma when the first name is
    // left out: id, name, age without id and with "=?" gives `name`=?,`age`=?.
    if (!out.empty()) out.push_back(',');
    out += '`' + name + '`';
    out += suffix;
  }
  return out;
}

// A name in double quotes with quotes and backslashes escaped.
std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool Digits(std::string_view text, size_t from, size_t count, int& value) {
  if (from + count > text.size()) return false;
  const auto [end, ec] = std::from_chars(text.data() + from, text.data() + from + count, value);
  // Comparing `end` demands that all `count` characters were read; from_chars alone would take
  // "1a" as 1.
  return ec == std::errc() && end == text.data() + from + count;
}

}  // namespace

const Error& ErrColumnsMismatch() {
  static const Error kError = Error::New("not matching destination to scan");
  return kError;
}

namespace internal {

Error NullScanError(size_t index, std::string_view name, std::string_view kind) {
  Error cause = Error::New(fmt::format("converting NULL to {} is unsupported", kind));
  return Error::Wrap(cause, fmt::format("sql: Scan error on column index {}, name {}: {}", index,
                                        Quoted(name), cause.Text()));
}

Error ValueScanError(size_t index, std::string_view name, std::string_view value,
                     std::string_view kind) {
  return Error::New(fmt::format("sql: Scan error on column index {}, name {}: {} is not a {}",
                                index, Quoted(name), Quoted(value), kind));
}

Result<int64_t> ReadInteger(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses trailing text, as in "12 ", and numbers beyond int64_t.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Error::New("not an integer");
  }
  return value;
}

Result<bool> ReadBool(std::string_view text) {
  auto number = ReadInteger(text);
  // Any integer but 0 is true, so "2" reads as true, while the word "true" is refused.
  if (number.ok()) return number.value() != 0;
  return Error::New("not a boolean");
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" and the same with a fraction, in UTC.
Result<Time> ReadTime(std::string_view text) {
  std::tm parts{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length is tested first because the fixed positions after it are indexed without a check.
  bool ok = text.size() >= 10 && Digits(text, 0, 4, year) && text[4] == '-' &&
            Digits(text, 5, 2, month) && text[7] == '-' && Digits(text, 8, 2, day);
  std::chrono::nanoseconds fraction{0};
  if (ok && text.size() > 10) {
    ok = text.size() >= 19 && text[10] == ' ' && Digits(text, 11, 2, hour) && text[13] == ':' &&
         Digits(text, 14, 2, minute) && text[16] == ':' && Digits(text, 17, 2, second);
    if (ok && text.size() > 19) {
      // The first digit counts 100000000 ns and each next one a tenth of that, so ".25" gives
      // 200000000 + 50000000 ns. The limit of 29 characters allows nine digits; a tenth would have
      // a scale of 0.
      int64_t scale = 100000000;
      ok = text[19] == '.' && text.size() > 20 && text.size() <= 29;
      for (size_t i = 20; ok && i < text.size(); ++i, scale /= 10) {
        ok = text[i] >= '0' && text[i] <= '9';
        fraction += std::chrono::nanoseconds((text[i] - '0') * scale);
      }
    }
  }
  if (!ok) return Error::New("not a date-time");
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the parts as UTC, where mktime would apply the time zone of the process.
  const std::time_t seconds = timegm(&parts);
  return Time(std::chrono::seconds(seconds)) + std::chrono::duration_cast<Time::duration>(fraction);
}

}  // namespace internal

std::string ColumnList(const std::vector<std::string>& names,
                       std::initializer_list<std::string_view> leave_out) {
  return Joined(names, leave_out, "");
}

// Writes one placeholder for each name kept, so arguments must be bound in the order of `names`,
// with the same names left out.
std::string SetList(const std::vector<std::string>& names,
                    std::initializer_list<std::string_view> leave_out) {
  return Joined(names, leave_out, "=?");
}

}  // namespace framework::sql
