// The Jaeger exporters: a batch becomes a Jaeger batch (the process with the service name and the
// other resource attributes as tags, and the spans), sent either to an agent over UDP as a
// one-way "emitBatch" call in the Thrift compact protocol, or POSTed to a collector over HTTP in
// the Thrift binary protocol ("application/x-thrift").
//
// A span carries its attributes as typed tags, with "span.kind", "otel.library.name" and, when
// set, "otel.status_code" and "otel.status_description" (and "error" = true for an error); each
// event is a log whose fields are "event" = its name and its attributes. Times are microseconds.
// An agent datagram holds at most 65000 bytes: a larger batch goes out in several; a single span
// that does not fit is dropped and reported.
// Thread-safety: as every SpanExporter.
#pragma once

#include <memory>
#include <string>

#include "framework/core/error.h"
#include "framework/telemetry/tracing/exporter.h"
#include "framework/telemetry/tracing/thrift.h"

namespace framework::telemetry {

// From the endpoint URL: "udp://host:port" for an agent, anything else is the collector's URL.
// Fails when an agent's address cannot be resolved.
Result<std::unique_ptr<SpanExporter>> NewJaegerExporter(const std::string& endpoint);

// The batch of `spans` as a struct in `protocol`, as the collector takes it.
std::string JaegerBatch(const std::vector<SpanData>& spans, ThriftWriter::Protocol protocol);

}  // namespace framework::telemetry
