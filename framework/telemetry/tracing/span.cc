/*
 * Gathers what is set on a recording span in one SpanData and gives that object away when the span
 * ends. Setters look at data_ under mu_, and a null data_ stands both for an ended span and for
 * one that never recorded. The free functions at the end turn values, times and kinds into forms
 * for exporters.
 */
#include "framework/telemetry/tracing/span.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace framework::telemetry {

bool SpanData::HasParent() const {
  return std::any_of(parent_span_id.begin(), parent_span_id.end(), [](uint8_t b) { return b; });
}

std::string SpanData::ParentSpanIdHex() const {
  // Only span_id is filled in, to borrow the hex formatting of SpanIdentity.
  SpanIdentity parent;
  parent.span_id = parent_span_id;
  return parent.SpanIdHex();
}

// identity_ is declared before data_, so it is copied from `data` before the pointer is moved
// away. Keep that order of the members.
Span::Span(std::unique_ptr<SpanData> data, SpanProcessor& processor, const Clock& clock)
    : identity_(data->identity),
      recording_(true),
      processor_(&processor),
      clock_(&clock),
      data_(std::move(data)) {}

// A span dropped without End() is lost, not exported half-done.
Span::~Span() = default;

void Span::SetAttribute(std::string key, AttributeValue value) {
  std::lock_guard<Mutex> lock(mu_);
  if (data_ == nullptr) return;
  for (Attribute& attribute : data_->attributes) {
    if (attribute.key == key) {
      attribute.value = std::move(value);
      return;
    }
  }
  data_->attributes.push_back({std::move(key), std::move(value)});
}

void Span::AddEvent(std::string name, std::vector<Attribute> attributes) {
  // A span that does not record has a null clock_, so this test must come before the clock is
  // read.
  if (!recording_) return;
  const auto now = clock_->WallNow();
  std::lock_guard<Mutex> lock(mu_);
  if (data_ == nullptr) return;
  data_->events.push_back({std::move(name), now, std::move(attributes)});
}

void Span::SetStatus(SpanStatus status, std::string description) {
  std::lock_guard<Mutex> lock(mu_);
  if (data_ == nullptr) return;
  data_->status = status;
  // Going from an error to OK or unset also clears the description left by the error.
  data_->status_description = status == SpanStatus::kError ? std::move(description) : "";
}

void Span::RecordError(const Error& error) {
  AddEvent("exception", {{"exception.message", error.Text()}});
}

void Span::End() {
  std::unique_ptr<SpanData> data;
  {
    std::lock_guard<Mutex> lock(mu_);
    // Taking the pointer under the lock lets exactly one caller win. The processor then runs
    // outside the lock, so setters on other threads are not held up by it and simply find null.
    data = std::move(data_);
  }
  if (data == nullptr) return;
  data->end = clock_->WallNow();
  processor_->OnEnd(std::move(*data));
}

std::string AttributeText(const AttributeValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const auto* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
  return fmt::format("{}", std::get<double>(value));
}

int64_t UnixNanos(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The division drops the remainder: 1999 ns becomes 1 µs.
int64_t UnixMicros(std::chrono::system_clock::time_point time) { return UnixNanos(time) / 1000; }

std::string ServiceName(const Resource& resource) {
  for (const Attribute& attribute : resource.attributes) {
    if (attribute.key == "service.name") return AttributeText(attribute.value);
  }
  return {};
}

const char* SpanKindName(SpanKind kind) {
  switch (kind) {
    case SpanKind::kServer:
      return "SERVER";
    case SpanKind::kClient:
      return "CLIENT";
    case SpanKind::kProducer:
      return "PRODUCER";
    case SpanKind::kConsumer:
      return "CONSUMER";
    // A value outside the enumeration also ends up as "INTERNAL".
    case SpanKind::kInternal:
      break;
  }
  return "INTERNAL";
}

}  // namespace framework::telemetry
