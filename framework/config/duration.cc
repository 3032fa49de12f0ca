#include "framework/config/duration.h"

#include <cstdint>
#include <string>

namespace framework::config {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Duration messages escape every byte outside printable ASCII as \xhh, which keeps them readable
// whatever the input holds.
std::string QuoteDuration(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

Error Invalid(std::string_view text) {
  return Error::New("time: invalid duration " + QuoteDuration(text));
}

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return uint64_t{1000} * 1000;
  if (unit == "s") return uint64_t{1000} * 1000 * 1000;
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!rest.empty()) {
    if (!(rest[0] == '.' || IsDigit(rest[0]))) return Invalid(text);

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < rest.size() && IsDigit(rest[i]); ++i) {
      if (whole > (kMaxMagnitude - 1) / 10) return Invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(rest[i] - '0');
      if (whole > kMaxMagnitude) return Invalid(text);
    }
    const bool has_whole = i > 0;
    rest.remove_prefix(i);

    // Fraction digits beyond what 63 bits can hold are dropped: they cannot change the result.
    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!rest.empty() && rest[0] == '.') {
      rest.remove_prefix(1);
      bool saturated = false;
      for (i = 0; i < rest.size() && IsDigit(rest[i]); ++i) {
        has_fraction = true;
        if (saturated) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          saturated = true;
          continue;
        }
        const uint64_t next = fraction * 10 + static_cast<uint64_t>(rest[i] - '0');
        if (next > kMaxMagnitude) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      rest.remove_prefix(i);
    }
    if (!has_whole && !has_fraction) return Invalid(text);

    for (i = 0; i < rest.size() && rest[i] != '.' && !IsDigit(rest[i]); ++i) {
    }
    if (i == 0) return Error::New("time: missing unit in duration " + QuoteDuration(text));
    const std::string_view unit = rest.substr(0, i);
    rest.remove_prefix(i);
    const uint64_t nanos = UnitNanos(unit);
    if (nanos == 0) {
      return Error::New("time: unknown unit " + QuoteDuration(unit) + " in duration " +
                        QuoteDuration(text));
    }

    if (whole > kMaxMagnitude / nanos) return Invalid(text);
    uint64_t part = whole * nanos;
    if (fraction > 0) {
      part += static_cast<uint64_t>(static_cast<double>(fraction) *
                                    (static_cast<double>(nanos) / scale));
      if (part > kMaxMagnitude) return Invalid(text);
    }
    if (part > kMaxMagnitude - total) return Invalid(text);
    total += part;
  }
  if (negative) {
    return std::chrono::nanoseconds(total == kMaxMagnitude ? INT64_MIN
                                                           : -static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace framework::config
