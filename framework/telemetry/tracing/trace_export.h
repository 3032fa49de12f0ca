// Trace export from the Telemetry settings: the process's tracer provider with its sampler,
// resource and exporter, installed once per endpoint.
//
// With `Disabled`, nothing happens. Otherwise, once per distinct `Endpoint`: a provider sampling
// the ratio `Sampler` of new traces (a child follows its parent), with the resource of `Name`
// (resource.h); with an endpoint, spans go through a batch processor to the exporter that
// `Batcher` names ("jaeger", "zipkin", "otlpgrpc", "otlphttp", "file"). An exporter that cannot be
// made ("unknown exporter: <name>", "file exporter endpoint error: <reason>", ...) is logged as
// an error line and nothing is installed; the endpoint is not remembered then. Without an
// endpoint the provider records nothing but still gives spans identifiers for the log lines.
// Faults of tracing afterwards are logged as "[otel] error: <text>".
// Thread-safety: safe from any thread; meant for start-up and the shutdown phase.
#pragma once

#include <memory>

#include "framework/config/service_conf.h"
#include "framework/core/error.h"
#include "framework/telemetry/tracing/exporter.h"

namespace framework::telemetry {

// The exporter that `conf.Batcher` names for `conf.Endpoint`.
Result<std::unique_ptr<SpanExporter>> NewExporter(const config::TelemetryConf& conf);

// REQUIRES: `conf.Name` is the name the spans are exported under.
void StartTraceExport(const config::TelemetryConf& conf);

// Shuts the installed provider down, exporting what is buffered; nothing when none is installed.
void ShutdownTraceExport();

}  // namespace framework::telemetry
