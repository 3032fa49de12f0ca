// Test support: a span processor that keeps every ended span, for tests that look at what the
// tracer recorded without exporting it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/mutex.h"
#include "framework/telemetry/tracing/span.h"

namespace framework::telemetry::testing {

class KeepingProcessor : public SpanProcessor {
 public:
  struct Kept {
    Mutex mu;
    std::vector<SpanData> spans;
    bool shut_down = false;
  };

  explicit KeepingProcessor(std::shared_ptr<Kept> kept) : kept_(std::move(kept)) {}

  void OnEnd(SpanData span) override {
    std::lock_guard<Mutex> lock(kept_->mu);
    kept_->spans.push_back(std::move(span));
  }
  Error Shutdown() override {
    std::lock_guard<Mutex> lock(kept_->mu);
    kept_->shut_down = true;
    return {};
  }

 private:
  std::shared_ptr<Kept> kept_;
};

// The value of attribute `key`, or nothing.
inline std::optional<AttributeValue> Find(const std::vector<Attribute>& attributes,
                                          const std::string& key) {
  for (const Attribute& attribute : attributes) {
    if (attribute.key == key) return attribute.value;
  }
  return std::nullopt;
}

}  // namespace framework::telemetry::testing
