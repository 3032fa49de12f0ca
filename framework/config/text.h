// Number and text forms shared by the configuration readers and their messages.
//
// Failures name the value they could not read, quoted by Quote, and say what is wrong with it:
// `"1.5" is not a whole number`. All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/error.h"

namespace framework::config {

// Double-quoted text with backslash escapes for quotes, backslashes, control characters, invalid
// UTF-8 bytes (\xhh) and non-printing code points (\uhhhh). Printing code points stay as they are;
// which ones do not print is decided by a short fixed list, not a full Unicode table.
std::string Quote(std::string_view text);

// A base-10 signed 64-bit integer: an optional sign and at least one digit, nothing else. Text of
// any other form is no whole number, however many digits it holds; only a well-formed one can be
// out of range.
Result<int64_t> ParseInt(std::string_view text);

// A decimal floating-point number (sign, digits, optional fraction and exponent). A value too large
// for a double fails as out of range; one too small reads as zero.
Result<double> ParseFloat(std::string_view text);

// The plain decimal form (no exponent) with the fewest digits that read back the same value.
// Infinities and NaN have no such form and fail.
Result<std::string> FormatFloat(double value);

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string ToLowerAscii(std::string_view text);
// Equal once ASCII letters are lower-cased.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace framework::config
