// The log text of a statement: its text with every `?` replaced by the rendering of its argument.
//
// Only log lines show it; what is sent to the server is built elsewhere. A `?` inside a quoted run
// ('...', "..." or `...`) takes no argument. Texts render quoted and escaped ('it\'s'), NullString
// as {text true} or { false}, booleans as 1 or 0, numbers in decimal, times quoted.
// Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "framework/core/error.h"
#include "framework/sql/value.h"

namespace framework::sql {

// Fails, and nothing should be sent, when the `?` and the arguments do not pair up or a quoted
// run ends in a lone backslash.
Result<std::string> BuildLogText(std::string_view query, std::span<const Value> args);

// The rendering of one argument in a log text.
std::string RenderValue(const Value& value);

}  // namespace framework::sql
