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
// 64-bit count of nanoseconds. Failures read `time: invalid duration "x"`,
// `time: missing unit in duration "1"` or `time: unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace framework::config
