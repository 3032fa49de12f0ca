/*
 * Trims blanks without copying, so the result points into the caller's text, and reads single hex
 * digits.
 */
#include "framework/telemetry/tracing/text.h"

namespace framework::telemetry {

std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text of blanks alone, or empty text, stops here, before npos enters the arithmetic below.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int HexDigit(char c) {
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return LowerHexDigit(c);
}

}  // namespace framework::telemetry
