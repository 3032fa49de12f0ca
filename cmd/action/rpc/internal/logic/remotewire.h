// What this service writes to and reads from the remote log service: the lookup document it
// sends, and the JSON replies it maps into the responses of action.Action.
//
// Everything here is a function of its arguments: no I/O, no log lines. The exchanges themselves
// (remotelog.h) decide what is logged. Reply values are read as the remote service sends them:
// numbers as double-precision values, a member that is absent, null or of another type leaving
// its field at the zero value.
// Thread-safety: any number of threads may call these functions at once.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/proto/action.pb.h"
#include "framework/core/error.h"

namespace logic {

// The lookup by address up to `now`, written in the process's local time zone: one compact line,
// members in byte order of their names, and <, > and & written as \u003c, \u003e and \u0026.
std::string QueryDocument(const std::string& ip, std::chrono::system_clock::time_point now);

// A reply body parsed as a JSON object. A body that is not JSON fails with the parser's message;
// JSON that is not an object fails with status Internal and a text beginning with "panic: ".
framework::Result<nlohmann::json> ParseReplyObject(std::string_view body);

// `code` (truncated toward zero), `msg` and `data` as `success`.
action::AddActionLogResponse AddReply(const nlohmann::json& reply);
// `code` (truncated toward zero) and `msg`; `success` exactly when the code is 200.
action::UpdateActionLogResponse UpdateReply(const nlohmann::json& reply);

// The reply's `data` member, the object that holds the lookup's answer. Absent or null fails
// with the platform error 201 "查询结果为空"; any other non-object fails with status Internal
// ("panic: ...").
framework::Result<const nlohmann::json*> LookupData(const nlohmann::json& reply);
// The response from the lookup's `data` object: `total`, and one entry per element of `rows`
// (members matched to fields by name, exactly first, then ignoring letter case), padded with
// empty entries up to `total`. The padding is capped at kMaxPadding entries beyond the rows
// because `total` is the remote service's word, not a count of what arrived; a negative total
// pads nothing. Rows that do not map fail with one error naming every problem. A reply of more
// than kMaxRows rows fails ("the lookup reply holds N rows, more than 100000"): a reply of
// 16 MiB could otherwise make millions of entries.
framework::Result<action::GetActionLogByIpResponse> LookupResponse(const nlohmann::json& data);
inline constexpr int kMaxPadding = 10000;
inline constexpr int kMaxRows = 100000;

// A reply value as log lines and standard output show it: a number in its shortest form that
// reads back the same (1e+06 from 1000000), a string unchanged, true or false, "<nil>" for null,
// an object as map[key:value ...] with keys in byte order, an array as [value ...]. Containers
// nested deeper than a few dozen levels are shown as map[...] and [...].
std::string ValueText(const nlohmann::json& value);
// "float64", "string", "bool", "<nil>", "object" or "array".
std::string TypeName(const nlohmann::json& value);

}  // namespace logic
