/*
 * Converts configuration text to numbers and back, and quotes values for messages. Both parsers
 * check the form of the text before converting it, so malformed text and a well-formed number that
 * is too large get different errors. Those errors go through Quote, which walks the text one UTF-8
 * sequence at a time and escapes what does not print.
 */
#include "framework/config/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "framework/core/utf8.h"

namespace framework::config {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at text[pos]. Returns the code point and its width, or -1 and width 1
// for a byte that starts no valid sequence (see Utf8Length).
std::pair<int32_t, size_t> DecodeCodePoint(std::string_view text, size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1};
  const size_t width = Utf8Length(text, pos);
  if (width == 0) return {-1, 1};
  // The lead byte keeps 7 - width bits of the code point, each further byte 6.
  int32_t code_point = lead & (0x7F >> width);
  // For the bytes C3 A9 the width is 2, the lead leaves 3, and (3 << 6) | 0x29 gives 0xE9.
  for (size_t i = 1; i < width; ++i) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return {code_point, width};
}

// Separators, format characters and private-use planes: the code points that a quoted text shows
// as escapes. Unassigned code points are not listed and print as they are.
bool IsPrint(int32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  // The table below starts at 0x0600, so smaller code points need no scan; a new entry under that
  // value would have no effect.
  if (r < 0x0600) return true;
  static constexpr std::pair<int32_t, int32_t> kHidden[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF}};
  for (const auto& [lo, hi] : kHidden) {
    if (r >= lo && r <= hi) return false;
  }
  return true;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  // Writes the highest digit first: value 10 with two digits gives "0a". Bits above the requested
  // digits are dropped, so callers pick a count that fits.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 0xF];
}

Error NotA(std::string_view text, const char* what) {
  return Error::New(Quote(text) + " is not " + what);
}

Error OutOfRange(std::string_view text, const char* what) {
  return Error::New(Quote(text) + " is out of range for " + what);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// sign? (digits ('.' digits?)? | '.' digits) (('e'|'E') sign? digits)?
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "1." and ".5" pass while "." and a lone
  // sign fail.
  size_t digits = 0;
  while (i < s.size() && IsAsciiDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i;
    // An exponent mark needs at least one digit after it, which refuses "1e" and "1e+".
    if (i == start) return false;
  }
  return i == s.size();
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t pos = 0; pos < text.size();) {
    const auto [code_point, width] = DecodeCodePoint(text, pos);
    if (code_point < 0) {
      out += "\\x";
      // The code point is -1 here, so the byte is taken from the text itself.
      AppendHex(out, static_cast<unsigned char>(text[pos]), 2);
    } else if (code_point == '"' || code_point == '\\') {
      out += '\\';
      out += static_cast<char>(code_point);
    } else if (IsPrint(code_point)) {
      out.append(text.substr(pos, width));
    } else {
      switch (code_point) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (code_point < 0x20 || code_point == 0x7F) {
            out += "\\x";
            AppendHex(out, static_cast<uint32_t>(code_point), 2);
          } else if (code_point < 0x10000) {
            out += "\\u";
            AppendHex(out, static_cast<uint32_t>(code_point), 4);
          } else {
            out += "\\U";
            AppendHex(out, static_cast<uint32_t>(code_point), 8);
          }
      }
    }
    // An invalid byte has width 1, so the loop always moves on and decoding resumes at the very
    // next byte.
    pos += width;
  }
  out += '"';
  return out;
}

Result<int64_t> ParseInt(std::string_view text) {
  constexpr const char* kWhole = "a whole number";
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // The whole text is checked before any arithmetic, so a long run of digits ending in a letter is
  // malformed, not out of range.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsAsciiDigit)) {
    return NotA(text, kWhole);
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  // The negative side reaches one further than the positive: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? kMinMagnitude : kMinMagnitude - 1;
  uint64_t magnitude = 0;
  for (const char c : digits) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the magnitude never passes the limit. For a positive number at
    // 922337203685477580, a next digit 7 passes, but 8 lowers the quotient to 922337203685477579
    // and fails.
    if (magnitude > (limit - digit) / 10) return OutOfRange(text, kWhole);
    magnitude = magnitude * 10 + digit;
  }
  // Only a negative number can reach this magnitude. Negating it as a signed value would overflow,
  // so the result is returned directly.
  if (magnitude == kMinMagnitude) return INT64_MIN;
  return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

Result<double> ParseFloat(std::string_view text) {
  constexpr const char* kNumber = "a number";
  if (!IsDecimalFloat(text)) return NotA(text, kNumber);
  std::string_view body = text;
  // std::from_chars accepts a leading minus but no plus.
  if (body[0] == '+') body.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc() && end == body.data() + body.size()) return value;
  if (ec != std::errc::result_out_of_range) return NotA(text, kNumber);
  // Out of range covers both ends; only an overflow is an error, an underflow reads as the
  // nearest representable value.
  const std::string copy(body);
  // std::strtod needs terminated text, hence the copy. It tells the two ends apart: "1e999"
  // becomes infinite and fails below, "1e-999" reads as 0.
  value = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(value)) return OutOfRange(text, kNumber);
  return value;
}

Result<std::string> FormatFloat(double value) {
  if (std::isnan(value)) return Error::New("NaN is not a finite number");
  if (std::isinf(value)) {
    return Error::New(value > 0 ? "+Inf is not a finite number" : "-Inf is not a finite number");
  }
  // The longest fixed form of a double (the smallest subnormal) is under 400 characters.
  char buffer[512];
  // Without a precision argument, std::to_chars picks the shortest digits that read back the same
  // value, so 0.1 gives "0.1".
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // std::to_chars writes no terminator, so the end pointer sets the length.
  return std::string(buffer, result.ptr);
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Passing both end iterators makes texts of different lengths unequal, without reading past the
  // shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

}  // namespace framework::config
