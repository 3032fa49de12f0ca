// Small text helpers shared by the parsers of propagated and configured trace values.
// Thread-safety: plain functions.
#pragma once

#include <string_view>

namespace framework::telemetry {

// `text` without the spaces and tabs around it.
std::string_view TrimBlanks(std::string_view text);

// The value of a hex digit, or -1: LowerHexDigit takes only "0-9a-f" (the strict form of trace
// identifiers), HexDigit also "A-F" (percent-encoding allows either case).
int LowerHexDigit(char c);
int HexDigit(char c);

}  // namespace framework::telemetry
