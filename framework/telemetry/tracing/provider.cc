/*
 * Starts spans and holds the process-wide provider behind the free StartSpan. A start settles the
 * trace and span identifiers first and samples on the trace id; only a sampled span with a
 * processor gets a SpanData to fill. Readers load the installed provider as a raw pointer without
 * a lock, while Keep holds the ownership.
 */
#include "framework/telemetry/tracing/provider.h"

#include <atomic>
#include <mutex>

#include "framework/core/mutex.h"
#include "framework/logging/logx.h"
#include "framework/telemetry/tracing/ids.h"

namespace framework::telemetry {

namespace {

std::atomic<TracerProvider*> installed{nullptr};

// Installed providers live as long as the process: spans in flight may still point at them.
void Keep(std::shared_ptr<TracerProvider> provider) {
  static Mutex mu;
  // Allocated and not deleted, so no static destructor at process exit frees a provider that
  // another thread still uses.
  static auto* kept = new std::vector<std::shared_ptr<TracerProvider>>();
  std::lock_guard<Mutex> lock(mu);
  kept->push_back(std::move(provider));
}

}  // namespace

// `options.clock` must not be null and must outlive the provider, which stores only a reference to
// it.
TracerProvider::TracerProvider(Options options)
    : sampler_(options.sampler_ratio),
      resource_(std::make_shared<const Resource>(std::move(options.resource))),
      processor_(std::move(options.processor)),
      clock_(*options.clock) {}

std::shared_ptr<Span> TracerProvider::StartSpan(SpanStart start) const {
  SpanIdentity identity;
  identity.trace_id = start.parent.IsValid() ? start.parent.trace_id : NewTraceId();
  identity.span_id = NewSpanId();
  const bool sampled = sampler_.ShouldSample(start.parent, identity.trace_id);
  // The flags are built anew from the sampling decision; other bits of the parent's flags are not
  // carried over.
  identity.flags = sampled ? kSampledFlag : 0;
  if (!sampled || processor_ == nullptr) return std::make_shared<Span>(identity);

  auto data = std::make_unique<SpanData>();
  data->name = std::move(start.name);
  data->kind = start.kind;
  data->identity = identity;
  if (start.parent.IsValid()) data->parent_span_id = start.parent.span_id;
  data->start = clock_.WallNow();
  data->attributes = std::move(start.attributes);
  data->scope = std::string(start.scope);
  data->resource = resource_;
  // The span is given references to the processor and the clock, so the provider must outlive a
  // recorded span.
  return std::make_shared<Span>(std::move(data), *processor_, clock_);
}

Error TracerProvider::Shutdown() {
  return processor_ != nullptr ? processor_->Shutdown() : Error();
}

void InstallTracerProvider(std::shared_ptr<TracerProvider> provider) {
  TracerProvider* raw = provider.get();
  // Ownership is secured before the pointer is published. The release store pairs with the acquire
  // load in InstalledTracerProvider, so a reader sees a fully built provider.
  Keep(std::move(provider));
  installed.store(raw, std::memory_order_release);
}

TracerProvider* InstalledTracerProvider() { return installed.load(std::memory_order_acquire); }

std::shared_ptr<Span> StartSpan(SpanStart start) {
  if (TracerProvider* provider = InstalledTracerProvider()) {
    return provider->StartSpan(std::move(start));
  }
  return std::make_shared<Span>(start.parent);
}

void ReportTraceError(const Error& error) {
  logging::logx::Errorf("[otel] error: %s", error.Text());
}

}  // namespace framework::telemetry
