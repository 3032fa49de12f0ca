// Trace context and baggage carried in call metadata, by the W3C forms.
//
// "traceparent" is "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>" in lower case; a later
// version may append fields after another "-". A value that is malformed, has version "ff" or an
// all-zero identifier carries no context. "baggage" is a comma-separated list of
// "key=value" members, each optionally followed by ";properties"; values are percent-encoded.
// A malformed member, more than 180 members or more than 8192 bytes make the whole baggage
// unreadable, and none is taken. Metadata keys are looked up in lower case, as gRPC delivers
// them; of several values of a key the first counts.
// Thread-safety: plain functions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/call_context.h"

namespace framework::telemetry {

using Baggage = std::map<std::string, std::string>;

std::optional<SpanIdentity> ParseTraceParent(std::string_view value);
std::string FormatTraceParent(const SpanIdentity& identity);

std::optional<Baggage> ParseBaggage(std::string_view value);
// Empty for an empty baggage.
std::string FormatBaggage(const Baggage& baggage);

struct Extracted {
  SpanIdentity remote;  // invalid when the caller sent no usable trace context
  Baggage baggage;
};

Extracted Extract(const CallContext::Metadata& metadata);
// Adds "traceparent" (for a valid identity) and "baggage" (when there is any) to `metadata`.
void Inject(const SpanIdentity& identity, const Baggage& baggage, CallContext::Metadata& metadata);

}  // namespace framework::telemetry
