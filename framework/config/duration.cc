/*
 * Parses a duration in one pass from left to right, taking a number and its unit on each turn of
 * the loop and adding the product to a running total of nanoseconds. The total is an unsigned
 * magnitude, and the sign is applied only at the end. Each multiplication or addition of whole
 * amounts is checked against the limit beforehand, so the arithmetic cannot wrap.
 */
#include "framework/config/duration.h"

#include <cstdint>
#include <string>

#include "framework/config/text.h"

namespace framework::config {
namespace {

// 2^63, one more than the largest int64_t, because the negative range reaches that far. Positive
// totals get a stricter test at the end.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

Error Invalid(std::string_view text) { return Error::New(Quote(text) + " is not a duration"); }

Error OutOfRange(std::string_view text) {
  return Error::New(Quote(text) + " is out of range for a duration");
}

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro sign (U+00B5) and the Greek letter mu (U+03BC) look alike but differ in UTF-8, so
  // both spellings are listed.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return uint64_t{1000} * 1000;
  if (unit == "s") return uint64_t{1000} * 1000 * 1000;
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  // Zero marks an unknown unit; the caller must test for it before dividing by the result.
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Reached after the sign is removed, so "+0" and "-0" pass too, whereas "00" goes on to the loop
  // and fails for want of a unit.
  if (rest == "0") return std::chrono::nanoseconds(0);
  if (rest.empty()) return Invalid(text);

  uint64_t total = 0;
  while (!rest.empty()) {
    // Only the first turn can fail here, since the unit scan below stops at a digit, a dot or the
    // end.
    if (!(rest[0] == '.' || IsAsciiDigit(rest[0]))) return Invalid(text);
    const std::string_view number_start = rest;

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < rest.size() && IsAsciiDigit(rest[i]); ++i) {
      // Tested before multiplying, so that whole * 10 plus a digit stays within 64 unsigned bits.
      if (whole > (kMaxMagnitude - 1) / 10) return OutOfRange(text);
      whole = whole * 10 + static_cast<uint64_t>(rest[i] - '0');
      if (whole > kMaxMagnitude) return OutOfRange(text);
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
      for (i = 0; i < rest.size() && IsAsciiDigit(rest[i]); ++i) {
        has_fraction = true;
        // Keeps stepping over the remaining digits so that the unit is found after them.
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
    // Accepts "1.s" and ".5s" but refuses a lone dot.
    if (!has_whole && !has_fraction) return Invalid(text);

    // The unit is everything up to the next digit or dot: "1m30s" gives "m" and then "s", while
    // "1h-5m" gives the unknown unit "h-".
    for (i = 0; i < rest.size() && rest[i] != '.' && !IsAsciiDigit(rest[i]); ++i) {
    }
    if (i == 0) {
      const std::string_view number = number_start.substr(0, number_start.size() - rest.size());
      return Error::New(Quote(text) + " is not a duration: the number " + std::string(number) +
                        " has no unit");
    }
    const std::string_view unit = rest.substr(0, i);
    rest.remove_prefix(i);
    const uint64_t nanos = UnitNanos(unit);
    if (nanos == 0) {
      return Error::New(Quote(text) + " is not a duration: unknown unit " + Quote(unit));
    }

    if (whole > kMaxMagnitude / nanos) return OutOfRange(text);
    uint64_t part = whole * nanos;
    if (fraction > 0) {
      // For "1.5h", fraction is 5 and scale is 10, so 1.8e12 is added to the 3.6e12 of the whole
      // hour. The fraction adds at most about one unit, so the sum cannot wrap before the check.
      part += static_cast<uint64_t>(static_cast<double>(fraction) *
                                    (static_cast<double>(nanos) / scale));
      if (part > kMaxMagnitude) return OutOfRange(text);
    }
    // Written as a subtraction because total + part could exceed the limit; total itself does not.
    if (part > kMaxMagnitude - total) return OutOfRange(text);
    total += part;
  }
  if (negative) {
    // A magnitude of 2^63 has no positive int64_t counterpart to negate, so the minimum is
    // returned directly.
    return std::chrono::nanoseconds(total == kMaxMagnitude ? INT64_MIN
                                                           : -static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return OutOfRange(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace framework::config
