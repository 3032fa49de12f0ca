#include "framework/sql/span_hook.h"

#include <atomic>

namespace framework::sql {
namespace {

class NoSpans : public SpanHook {
 public:
  std::unique_ptr<StatementSpan> Start(const CallContext&, std::string_view) override {
    return nullptr;
  }
};

NoSpans no_spans;
std::atomic<SpanHook*> installed{&no_spans};

}  // namespace

void SetSpanHook(SpanHook* hook) {
  installed.store(hook != nullptr ? hook : &no_spans, std::memory_order_release);
}

SpanHook& CurrentSpanHook() { return *installed.load(std::memory_order_acquire); }

}  // namespace framework::sql
