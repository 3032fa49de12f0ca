/*
 * Turns a batch of ended spans into one JSON array and posts it to the collector's address.
 * ZipkinBody builds the text from SpanJson, which in turn uses EventText for the events; the
 * exporter itself only keeps the address. Optional members are left out when there is nothing to
 * say, rather than written empty.
 */
#include "framework/telemetry/tracing/zipkin_exporter.h"

#include <nlohmann/json.hpp>

#include "framework/telemetry/tracing/collector_post.h"

namespace framework::telemetry {

namespace {

// An annotation has a single text value, so the attributes are appended to the name as JSON, for
// example: exception {"exception.message":"timeout"}.
std::string EventText(const SpanEvent& event) {
  if (event.attributes.empty()) return event.name;
  nlohmann::json attributes = nlohmann::json::object();
  for (const Attribute& attribute : event.attributes) {
    // Visiting keeps the type of each value, so numbers and booleans stay unquoted here, unlike in
    // the tags below.
    std::visit([&](const auto& value) { attributes[attribute.key] = value; }, attribute.value);
  }
  return event.name + " " +
         attributes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json SpanJson(const SpanData& span) {
  // Both times are cut to microseconds before subtracting: 1999 ns to 3000 ns gives 3 - 1 = 2. The
  // wall clock can be set back during a span, and the maximum then makes the duration 0 instead of
  // negative.
  nlohmann::json object = {
      {"traceId", span.identity.TraceIdHex()},
      {"id", span.identity.SpanIdHex()},
      {"name", span.name},
      {"timestamp", UnixMicros(span.start)},
      {"duration", std::max<int64_t>(0, UnixMicros(span.end) - UnixMicros(span.start))}};
  if (span.HasParent()) {
    object["parentId"] = span.ParentSpanIdHex();
  }
  // An internal span is sent without a kind.
  if (span.kind != SpanKind::kInternal) object["kind"] = SpanKindName(span.kind);
  if (span.resource) object["localEndpoint"] = {{"serviceName", ServiceName(*span.resource)}};
  nlohmann::json tags = nlohmann::json::object();
  for (const Attribute& attribute : span.attributes) {
    tags[attribute.key] = AttributeText(attribute.value);
  }
  // Written after the attributes, so these tags replace attributes that use the same keys.
  if (!span.scope.empty()) tags["otel.library.name"] = span.scope;
  if (span.status == SpanStatus::kOk) tags["otel.status_code"] = "OK";
  if (span.status == SpanStatus::kError) {
    tags["otel.status_code"] = "ERROR";
    // Set even when the description is empty, so the presence of the tag marks the failure.
    tags["error"] = span.status_description;
  }
  if (!tags.empty()) object["tags"] = std::move(tags);
  if (!span.events.empty()) {
    nlohmann::json annotations = nlohmann::json::array();
    for (const SpanEvent& event : span.events) {
      annotations.push_back({{"timestamp", UnixMicros(event.time)}, {"value", EventText(event)}});
    }
    object["annotations"] = std::move(annotations);
  }
  return object;
}

class ZipkinExporter : public SpanExporter {
 public:
  explicit ZipkinExporter(std::string url) : url_(std::move(url)) {}

  Error Export(const std::vector<SpanData>& spans, std::chrono::milliseconds time_limit) override {
    return PostToCollector(url_, {{"Content-Type", "application/json"}}, ZipkinBody(spans),
                           time_limit);
  }

 private:
  const std::string url_;
};

}  // namespace

std::string ZipkinBody(const std::vector<SpanData>& spans) {
  nlohmann::json array = nlohmann::json::array();
  for (const SpanData& span : spans) array.push_back(SpanJson(span));
  // Invalid UTF-8 in a name or value is replaced; the default handler would throw and lose the
  // whole batch.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<SpanExporter> NewZipkinExporter(const std::string& url) {
  return std::make_unique<ZipkinExporter>(url);
}

}  // namespace framework::telemetry
