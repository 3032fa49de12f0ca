// The log text of a statement: its text with every `?` replaced by the rendering of its argument.
//
// Only log lines show it; an interpolated statement is built by the same walk with its own
// rendering of texts, so both agree on which `?` takes which argument. A `?` inside a quoted run
// ('...', "..." or `...`) takes no argument. Texts render quoted and escaped ('it\'s'), NullString
// as {text true} or { false}, booleans as 1 or 0, numbers in decimal, times quoted.
// Safe from any thread; each thread remembers where the marks of its last few statement texts are.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "framework/core/error.h"
#include "framework/sql/value.h"

namespace framework::sql {

// Fails, and nothing should be sent, when the `?` and the arguments do not pair up or a quoted
// run ends in a lone backslash.
Result<std::string> BuildLogText(std::string_view query, std::span<const Value> args);
// What BuildLogText would fail with, without rendering anything; no error when it would succeed.
Error CheckLogText(std::string_view query, std::span<const Value> args);

// The rendering of one argument in a log text, appended to `out` or as a text of its own.
void AppendValue(std::string& out, const Value& value);
std::string RenderValue(const Value& value);

// Appends the text that stands for one argument.
using ValueRenderer = std::function<void(std::string& out, const Value& value)>;

// The statement with each `?` outside a quoted run replaced by render's text of the next argument.
// Fails as BuildLogText does when the `?` and the arguments do not pair up or a quoted run ends in
// a lone backslash.
Result<std::string> Substitute(std::string_view query, std::span<const Value> args,
                               const ValueRenderer& render);

}  // namespace framework::sql
