// The operations page: one self-contained HTML document (styles and script inline, nothing
// fetched but its own state route) that shows the board's state and redraws it every second
// from /ops/state, with charts of calls/s and p99 over the last 5 minutes drawn as inline SVG.
// With script off it shows the state it was served with, as text.
// Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace framework::telemetry {

// The page, carrying `state` (OpsBoard::State()) as its text form; `state_path` is the route the
// script reads.
std::string OpsPage(const nlohmann::json& state, const std::string& state_path);

// `state` as lines of "member.member: value", the per-second histories left out.
std::string OpsStateText(const nlohmann::json& state);

}  // namespace framework::telemetry
