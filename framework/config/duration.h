// Duration texts of the configuration file: "500ms", "1m30s", "-1.5h", a lone "0".
//
// Pure function, safe from any thread.
#pragma once

#include <chrono>
#include <string_view>

#include "framework/core/error.h"

namespace framework::config {

// An optional sign, then one or more decimal numbers (each with an optional fraction) followed by a
// unit: ns, us (or µs, μs), ms, s, m, h. A lone 0 needs no unit. The total must fit in a signed
// 64-bit count of nanoseconds. Failures quote the text and say what is wrong with it:
// `"1d" is not a duration: unknown unit "d"`, `"3000000h" is out of range for a duration`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace framework::config
