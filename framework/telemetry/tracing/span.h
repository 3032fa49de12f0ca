// Span: one timed operation of a trace, with its attributes, events and status.
//
// A span is either recording (sampled, with somewhere to go when it ends) or not. Both carry an
// identity, so log lines and outgoing calls name the trace either way; only a recording span keeps
// what is set on it, and hands its SpanData to its processor when End() is called. Calls after
// End() change nothing.
// Thread-safety: every member may be called from any thread at once (a stream's reads and writes
// add events from two threads).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"

namespace framework::telemetry {

enum class SpanKind { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class SpanStatus { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<bool, int64_t, double, std::string>;

struct Attribute {
  std::string key;
  AttributeValue value;
};

struct SpanEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  std::vector<Attribute> attributes;
};

// Attributes that describe what produces the spans ("service.name", ...).
struct Resource {
  std::vector<Attribute> attributes;
};

// What an ended span hands to its processor: everything an exporter writes.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanIdentity identity;
  std::array<uint8_t, 8> parent_span_id{};  // all zero for a root span
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  SpanStatus status = SpanStatus::kUnset;
  std::string status_description;
  std::string scope;  // the instrumentation that made the span
  std::shared_ptr<const Resource> resource;

  bool HasParent() const;
  // parent_span_id in lower-case hex, as span identifiers are written.
  std::string ParentSpanIdHex() const;
};

// Where recording spans go when they end. Implementations must be safe to call from any thread.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // Exports what is buffered; later spans are dropped. May be called more than once.
  virtual Error Shutdown() = 0;
};

class Span {
 public:
  // A span that is not recorded and only carries `identity`.
  explicit Span(const SpanIdentity& identity) : identity_(identity) {}
  // A recording span; `data` holds its name, kind, identities, start and initial attributes.
  // REQUIRES: `processor` and `clock` outlive the span.
  Span(std::unique_ptr<SpanData> data, SpanProcessor& processor, const Clock& clock);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanIdentity& Identity() const { return identity_; }
  bool IsRecording() const { return recording_; }

  // A later value of the same key replaces the earlier one.
  void SetAttribute(std::string key, AttributeValue value);
  void AddEvent(std::string name, std::vector<Attribute> attributes = {});
  // An error status keeps its description; OK and unset carry none.
  void SetStatus(SpanStatus status, std::string description = {});
  // Adds the event "exception" with the error's text as "exception.message".
  void RecordError(const Error& error);
  // Hands the span to its processor; only the first call counts.
  void End();

 private:
  const SpanIdentity identity_;
  const bool recording_ = false;
  SpanProcessor* const processor_ = nullptr;
  const Clock* const clock_ = nullptr;
  Mutex mu_;
  std::unique_ptr<SpanData> data_;  // null once ended, and for a span that is not recorded
};

// A value as text: numbers in decimal, booleans as "true" and "false".
std::string AttributeText(const AttributeValue& value);
// Nanoseconds since the Unix epoch.
int64_t UnixNanos(std::chrono::system_clock::time_point time);
// Microseconds since the Unix epoch.
int64_t UnixMicros(std::chrono::system_clock::time_point time);
// The value of "service.name" in `resource`, or empty.
std::string ServiceName(const Resource& resource);

// The names of the kinds as trace collectors spell them: "SERVER", "CLIENT", ...
const char* SpanKindName(SpanKind kind);

}  // namespace framework::telemetry
