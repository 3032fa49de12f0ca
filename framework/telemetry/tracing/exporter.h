// SpanExporter: sends batches of ended spans to one trace collector or file.
//
// Export() is called by one thread at a time (the batch processor's) and blocks until the batch
// is delivered, refused or `time_limit` has passed. A failed batch is not retried.
// Thread-safety: Export() and Shutdown() are never called at once; an exporter needs no lock of
// its own for them.
#pragma once

#include <chrono>
#include <vector>

#include "framework/core/error.h"
#include "framework/telemetry/tracing/span.h"

namespace framework::telemetry {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Error Export(const std::vector<SpanData>& spans,
                       std::chrono::milliseconds time_limit) = 0;
  // Releases what the exporter holds; no Export() follows.
  virtual Error Shutdown() { return {}; }
};

}  // namespace framework::telemetry
