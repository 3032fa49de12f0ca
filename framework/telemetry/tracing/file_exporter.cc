/*
 * Builds each span's JSON by appending pieces to one string and writes a whole batch through a
 * single file descriptor. Open obtains that descriptor and hands it to the exporter, which owns it
 * from then on; Export joins the lines of a batch and passes them to WriteAll. The descriptor
 * doubles as the state: -1 means closed, after which Export returns an error.
 */
#include "framework/telemetry/tracing/file_exporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "framework/core/json_string.h"
#include "framework/core/write_all.h"

namespace framework::telemetry {

namespace {

// Written by hand rather than through a JSON document: a line is made for every span exported.
void AppendValue(std::string& out, const AttributeValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    AppendJsonString(out, *text);
  } else if (const auto* number = std::get_if<double>(&value)) {
    // JSON has no literal for infinity or NaN, so these become null; bare text for them would make
    // the line unparsable.
    out += std::isfinite(*number) ? AttributeText(value) : "null";
  } else {
    out += AttributeText(value);
  }
}

void AppendAttributes(std::string& out, const std::vector<Attribute>& attributes) {
  out.push_back('{');
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, attributes[i].key);
    out.push_back(':');
    AppendValue(out, attributes[i].value);
  }
  out.push_back('}');
}

// Starts with a comma, so it can only follow an earlier member of the same object; an object's
// first member is written by hand. The key goes out unescaped and must be plain text, as the
// literals passed here are.
void AppendMember(std::string& out, std::string_view key, std::string_view text) {
  out += ",\"";
  out += key;
  out += "\":";
  AppendJsonString(out, text);
}

void AppendMember(std::string& out, std::string_view key, int64_t number) {
  out += ",\"";
  out += key;
  out += "\":";
  out += std::to_string(number);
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

}  // namespace

Result<std::unique_ptr<SpanExporter>> FileExporter::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error::New("file exporter endpoint error: open " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<SpanExporter>(new FileExporter(path, fd));
}

// The qualified call names the version to run, since virtual dispatch does not reach a derived
// class during destruction. After an earlier Shutdown it does nothing.
FileExporter::~FileExporter() { FileExporter::Shutdown(); }

std::string FileExporter::Line(const SpanData& span) {
  std::string out = "{\"name\":";
  AppendJsonString(out, span.name);
  AppendMember(out, "traceId", span.identity.TraceIdHex());
  AppendMember(out, "spanId", span.identity.SpanIdHex());
  AppendMember(out, "parentSpanId", span.HasParent() ? span.ParentSpanIdHex() : "");
  AppendMember(out, "kind", SpanKindName(span.kind));
  AppendMember(out, "startTimeUnixNano", UnixNanos(span.start));
  AppendMember(out, "endTimeUnixNano", UnixNanos(span.end));
  out += ",\"attributes\":";
  AppendAttributes(out, span.attributes);
  out += ",\"events\":[";
  for (size_t i = 0; i < span.events.size(); ++i) {
    out += i > 0 ? ",{\"name\":" : "{\"name\":";
    AppendJsonString(out, span.events[i].name);
    AppendMember(out, "timeUnixNano", UnixNanos(span.events[i].time));
    out += ",\"attributes\":";
    AppendAttributes(out, span.events[i].attributes);
    out.push_back('}');
  }
  out += "],\"status\":{\"code\":";
  AppendJsonString(out, StatusName(span.status));
  AppendMember(out, "description", span.status_description);
  out.push_back('}');
  AppendMember(out, "scope", span.scope);
  out += ",\"resource\":";
  // A span without a resource still gets the key, with an empty object.
  AppendAttributes(out, span.resource ? span.resource->attributes : std::vector<Attribute>());
  out.push_back('}');
  return out;
}

Error FileExporter::Export(const std::vector<SpanData>& spans, std::chrono::milliseconds) {
  if (fd_ < 0) return Error::New("trace file " + path_ + " is closed");
  std::string text;
  for (const SpanData& span : spans) text += Line(span) + "\n";
  return WriteAll(fd_, text, "trace file " + path_);
}

// The descriptor is forgotten even when close fails: closing the number again could hit a file
// opened since. A repeated call returns success.
Error FileExporter::Shutdown() {
  if (fd_ >= 0 && ::close(fd_) != 0) {
    fd_ = -1;
    return Error::New("close trace file " + path_ + ": " + std::strerror(errno));
  }
  fd_ = -1;
  return {};
}

}  // namespace framework::telemetry
