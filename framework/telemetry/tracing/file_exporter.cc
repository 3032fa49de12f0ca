#include "framework/telemetry/tracing/file_exporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "framework/core/write_all.h"

namespace framework::telemetry {

namespace {

nlohmann::json AttributesJson(const std::vector<Attribute>& attributes) {
  nlohmann::json object = nlohmann::json::object();
  for (const Attribute& attribute : attributes) {
    std::visit([&](const auto& value) { object[attribute.key] = value; }, attribute.value);
  }
  return object;
}

const char* StatusName(SpanStatus status) {
  switch (status) {
    case SpanStatus::kOk:
      return "Ok";
    case SpanStatus::kError:
      return "Error";
    case SpanStatus::kUnset:
      break;
  }
  return "Unset";
}

std::string Hex(const std::array<uint8_t, 8>& id) {
  SpanIdentity identity;
  identity.span_id = id;
  return identity.SpanIdHex();
}

}  // namespace

Result<std::unique_ptr<SpanExporter>> FileExporter::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error::New("file exporter endpoint error: open " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<SpanExporter>(new FileExporter(path, fd));
}

FileExporter::~FileExporter() { Shutdown(); }

std::string FileExporter::Line(const SpanData& span) {
  nlohmann::json events = nlohmann::json::array();
  for (const SpanEvent& event : span.events) {
    events.push_back({{"name", event.name},
                      {"timeUnixNano", UnixNanos(event.time)},
                      {"attributes", AttributesJson(event.attributes)}});
  }
  nlohmann::json object = {
      {"name", span.name},
      {"traceId", span.identity.TraceIdHex()},
      {"spanId", span.identity.SpanIdHex()},
      {"parentSpanId", span.HasParent() ? Hex(span.parent_span_id) : ""},
      {"kind", SpanKindName(span.kind)},
      {"startTimeUnixNano", UnixNanos(span.start)},
      {"endTimeUnixNano", UnixNanos(span.end)},
      {"attributes", AttributesJson(span.attributes)},
      {"events", std::move(events)},
      {"status", {{"code", StatusName(span.status)}, {"description", span.status_description}}},
      {"scope", span.scope},
      {"resource",
       span.resource ? AttributesJson(span.resource->attributes) : nlohmann::json::object()}};
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error FileExporter::Export(const std::vector<SpanData>& spans, std::chrono::milliseconds) {
  if (fd_ < 0) return Error::New("trace file " + path_ + " is closed");
  std::string text;
  for (const SpanData& span : spans) text += Line(span) + "\n";
  return WriteAll(fd_, text, "trace file " + path_);
}

Error FileExporter::Shutdown() {
  if (fd_ >= 0 && ::close(fd_) != 0) {
    fd_ = -1;
    return Error::New("close trace file " + path_ + ": " + std::strerror(errno));
  }
  fd_ = -1;
  return {};
}

}  // namespace framework::telemetry
