/*
 * Turns the telemetry settings into an installed tracer provider and later shuts that provider
 * down. StartTraceExport claims the endpoint, builds sampler ratio, resource and processor into
 * the options, and installs the provider last, so a failed exporter leaves nothing half set up.
 * The set of claimed endpoints is shared by all calls in the process.
 */
#include "framework/telemetry/tracing/trace_export.h"

#include <mutex>
#include <set>
#include <string>

#include "framework/core/mutex.h"
#include "framework/logging/logx.h"
#include "framework/telemetry/tracing/batch_processor.h"
#include "framework/telemetry/tracing/file_exporter.h"
#include "framework/telemetry/tracing/jaeger_exporter.h"
#include "framework/telemetry/tracing/otlp_exporter.h"
#include "framework/telemetry/tracing/provider.h"
#include "framework/telemetry/tracing/resource.h"
#include "framework/telemetry/tracing/zipkin_exporter.h"

namespace framework::telemetry {

Result<std::unique_ptr<SpanExporter>> NewExporter(const config::TelemetryConf& conf) {
  if (conf.Batcher == "jaeger") return NewJaegerExporter(conf.Endpoint);
  if (conf.Batcher == "zipkin") return NewZipkinExporter(conf.Endpoint);
  if (conf.Batcher == "otlpgrpc") return NewOtlpGrpcExporter(conf.Endpoint, conf.OtlpHeaders);
  if (conf.Batcher == "otlphttp") {
    return NewOtlpHttpExporter(conf.Endpoint, conf.OtlpHttpPath, conf.OtlpHeaders);
  }
  // Here the endpoint is what the file exporter opens, not a network address.
  if (conf.Batcher == "file") return FileExporter::Open(conf.Endpoint);
  return Error::New("unknown exporter: " + conf.Batcher);
}

void StartTraceExport(const config::TelemetryConf& conf) {
  if (conf.Disabled) return;
  static Mutex mu;
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* started = new std::set<std::string>();
  // The endpoint is claimed under the lock and the exporter made outside it (making one may
  // resolve a name or open a file); a failure gives the claim back.
  {
    std::lock_guard<Mutex> lock(mu);
    // A repeated endpoint stops here. The empty endpoint is claimed like any other, so a second
    // call without one does nothing. A concurrent call for the same endpoint may return before the
    // first has installed its provider.
    if (!started->insert(conf.Endpoint).second) return;
  }
  TracerProvider::Options options;
  options.sampler_ratio = conf.Sampler;
  options.resource = ResourceFromEnvironment(conf.Name);
  // Without an endpoint the batcher's name is not looked at, and options.processor stays unset.
  if (!conf.Endpoint.empty()) {
    Result<std::unique_ptr<SpanExporter>> exporter = NewExporter(conf);
    if (!exporter.ok()) {
      logging::logx::Error(exporter.error().Text());
      std::lock_guard<Mutex> lock(mu);
      started->erase(conf.Endpoint);
      return;
    }
    options.processor = std::make_unique<BatchProcessor>(std::move(exporter).value());
  }
  InstallTracerProvider(std::make_shared<TracerProvider>(std::move(options)));
}

void ShutdownTraceExport() {
  // The provider stays installed after this, so calling again reaches the same provider.
  if (TracerProvider* provider = InstalledTracerProvider()) {
    if (Error error = provider->Shutdown()) ReportTraceError(error);
  }
}

}  // namespace framework::telemetry
