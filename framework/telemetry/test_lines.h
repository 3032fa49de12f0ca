// Test support: the contents of collected log lines, by kind.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/logging/test_writer.h"

namespace framework::telemetry::testing {

// The "content" of every collected line of `kind`, in order.
inline std::vector<std::string> Contents(const std::shared_ptr<logging::testing::Sink>& sink,
                                         logging::Kind kind) {
  std::vector<std::string> contents;
  for (const auto& line : sink->Lines()) {
    if (line.kind == kind) contents.push_back(nlohmann::json::parse(line.line)["content"]);
  }
  return contents;
}

}  // namespace framework::telemetry::testing
