// The OTLP exporters: a batch becomes one export request (spans grouped by resource and
// instrumentation scope), sent over gRPC to the trace service's Export method or over HTTP as a
// protobuf body. Both go without TLS and send the configured headers with every request.
// Thread-safety: as every SpanExporter.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "framework/telemetry/tracing/exporter.h"
#include "framework/telemetry/tracing/proto/otlp_trace.pb.h"

namespace framework::telemetry {

using Headers = std::map<std::string, std::string>;

opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest OtlpRequest(
    const std::vector<SpanData>& spans);

// To the collector at `endpoint` ("host:port").
std::unique_ptr<SpanExporter> NewOtlpGrpcExporter(const std::string& endpoint, Headers headers);

// POSTs to `endpoint` ("host:port", or a URL with "http://") at `path`, "/v1/traces" when empty.
std::unique_ptr<SpanExporter> NewOtlpHttpExporter(const std::string& endpoint,
                                                  const std::string& path, Headers headers);

}  // namespace framework::telemetry
