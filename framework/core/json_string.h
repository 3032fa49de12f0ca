// JSON string literals as the service writes them everywhere (log lines, configuration texts).
//
// The text is written between double quotes with the escapes JSON requires, and further: <, >
// and & as \u003c, \u003e and \u0026 (safe to embed in HTML), U+2028 and U+2029 as escapes
// (they end lines in JavaScript), and every byte that is not part of valid UTF-8 as U+FFFD, so
// that the result is valid JSON whatever the input. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace framework {

void AppendJsonString(std::string& out, std::string_view text);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD; valid text comes
// back unchanged.
std::string ToValidUtf8(std::string_view text);

}  // namespace framework
