// One POST of an encoded batch to a trace collector over HTTP; any 2xx answer is success,
// anything else the error "traces export to <url>: status <code> <reason>".
// Thread-safety: safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/error.h"

namespace framework::telemetry {

Error PostToCollector(const std::string& url,
                      std::vector<std::pair<std::string, std::string>> headers, std::string body,
                      std::chrono::milliseconds time_limit);

}  // namespace framework::telemetry
