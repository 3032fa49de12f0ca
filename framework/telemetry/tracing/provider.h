// TracerProvider: makes the service's spans, samples them and hands the recorded ones to its
// processor; and the process-wide provider that calls and statements use.
//
// A new span continues its parent's trace (or starts a trace) with a fresh span identifier, and
// the sampler decides whether it is recorded. Without a processor nothing is recorded, but spans
// still get identifiers, so log lines name the trace. Without an installed provider, a span is
// never recorded and carries its parent's identity, if any.
// Thread-safety: StartSpan() from any thread; Shutdown() from any thread, any number of times.
// InstallTracerProvider() during start-up; an installed provider is kept for the whole process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/clock.h"
#include "framework/telemetry/tracing/sampler.h"
#include "framework/telemetry/tracing/span.h"

namespace framework::telemetry {

struct SpanStart {
  std::string_view scope;  // the instrumentation that makes the span
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanIdentity parent;  // invalid for a root span
  std::vector<Attribute> attributes;
};

class TracerProvider {
 public:
  struct Options {
    double sampler_ratio = 1;
    Resource resource;
    std::unique_ptr<SpanProcessor> processor;  // null: nothing is recorded
    const Clock* clock = &SystemClock();
  };

  explicit TracerProvider(Options options);

  std::shared_ptr<Span> StartSpan(SpanStart start) const;
  // Shuts the processor down, exporting what it holds; later spans are not recorded.
  Error Shutdown();

 private:
  const Sampler sampler_;
  const std::shared_ptr<const Resource> resource_;
  const std::unique_ptr<SpanProcessor> processor_;
  const Clock& clock_;
};

// REQUIRES: start-up; the provider is kept until the process ends.
void InstallTracerProvider(std::shared_ptr<TracerProvider> provider);
// The installed provider, or null.
TracerProvider* InstalledTracerProvider();

// StartSpan() of the installed provider; without one, a span that is not recorded and carries
// `start.parent`.
std::shared_ptr<Span> StartSpan(SpanStart start);

// An internal fault of tracing (a failed export, a full queue) as the error line
// "[otel] error: <text>".
void ReportTraceError(const Error& error);

}  // namespace framework::telemetry
