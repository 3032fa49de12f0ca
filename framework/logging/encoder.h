// Line encodings of the log facility: JSON objects and tab-separated plain text, and the
// timestamp text. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "framework/core/error.h"
#include "framework/logging/field.h"

namespace framework::logging {

// The local time of `when`. An empty `layout` gives ISO 8601 with milliseconds and the zone
// offset ("2024-03-05T14:07:09.123+08:00", "Z" in UTC). A non-empty `layout` is a strftime(3)
// pattern (e.g. "%Y-%m-%d %H:%M:%S") and its result may be of any length.
std::string FormatTimestamp(std::chrono::system_clock::time_point when, const std::string& layout);

// The parts every line has besides its fields.
struct LineHead {
  std::string_view timestamp;
  std::string_view level;  // the level word, e.g. "info", "fatal"
  const FieldValue& content;
};

// One JSON object and a line break. A later field replaces an earlier one with the same key;
// "@timestamp", "level" and "content" are set over the fields. Keys in ascending byte order, no
// spaces, '<' '>' '&' and control characters escaped, bytes that are not UTF-8 written as U+FFFD.
// Fails only for a number JSON cannot hold (NaN, infinities).
Result<std::string> EncodeJson(const LineHead& head, const Fields& fields);

// timestamp TAB " level " TAB content (TAB key=value)* and a line break; values in their default
// text form. With `colour` the padded level word is wrapped in bold + its colour and a reset.
std::string EncodePlain(const LineHead& head, const Fields& fields, bool colour);

// The rule for colouring plain lines: standard output is a terminal, NO_COLOR is empty (or
// unset) and TERM is not "dumb". Inputs are passed in so the rule can be checked alone.
bool ColourWanted(bool stdout_is_terminal, const char* no_color, const char* term);

}  // namespace framework::logging
