// ZipkinExporter: POSTs each batch as a JSON array of Zipkin v2 spans to the collector's URL.
//
// A span carries its identifiers in hex, its kind (but for internal spans), start and duration in
// microseconds, "localEndpoint" with the service name, its attributes as string "tags" (with
// "otel.status_code" and, for an error, "error" holding the description), and one annotation per
// event: the event's name, followed by its attributes as a JSON object when it has any.
// Thread-safety: as every SpanExporter.
#pragma once

#include <memory>
#include <string>

#include "framework/telemetry/tracing/exporter.h"

namespace framework::telemetry {

std::unique_ptr<SpanExporter> NewZipkinExporter(const std::string& url);

// The body that carries `spans`.
std::string ZipkinBody(const std::vector<SpanData>& spans);

}  // namespace framework::telemetry
