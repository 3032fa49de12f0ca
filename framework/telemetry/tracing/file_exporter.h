// FileExporter: writes spans to a file as JSON text, one object per span and line, appending.
//
// An object holds "name", "traceId", "spanId", "parentSpanId" (empty for a root span), "kind",
// "startTimeUnixNano", "endTimeUnixNano", "attributes" (an object), "events" (each with "name",
// "timeUnixNano" and "attributes"), "status" ("code": "Unset", "Ok" or "Error", and
// "description"), "scope" and "resource" (an object).
// Thread-safety: as every SpanExporter.
#pragma once

#include <memory>
#include <string>

#include "framework/core/error.h"
#include "framework/telemetry/tracing/exporter.h"

namespace framework::telemetry {

class FileExporter : public SpanExporter {
 public:
  // Opens `path` for appending, creating it (mode 0666 before the process's mask) when missing;
  // fails with "file exporter endpoint error: <reason>".
  static Result<std::unique_ptr<SpanExporter>> Open(const std::string& path);
  ~FileExporter() override;

  Error Export(const std::vector<SpanData>& spans, std::chrono::milliseconds time_limit) override;
  Error Shutdown() override;

  // The line that stands for `span`, without its line break.
  static std::string Line(const SpanData& span);

 private:
  FileExporter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::string path_;
  int fd_;
};

}  // namespace framework::telemetry
