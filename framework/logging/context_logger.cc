#include "framework/logging/context_logger.h"

namespace framework::logging {

ContextLogger& ContextLogger::WithContext(const CallContext& ctx) {
  kept_.reset();
  ctx_ = &ctx;
  return *this;
}

ContextLogger& ContextLogger::WithContext(CallContext&& ctx) {
  kept_ = std::move(ctx);
  ctx_ = nullptr;
  return *this;
}

ContextLogger& ContextLogger::WithDuration(std::chrono::nanoseconds duration) {
  fields_.push_back({"duration", DurationText(duration)});
  return *this;
}

ContextLogger& ContextLogger::WithFields(const Fields& fields) {
  fields_.insert(fields_.end(), fields.begin(), fields.end());
  return *this;
}

void ContextLogger::Emit(Kind kind, FieldValue content, Fields call_fields,
                         const std::source_location& where) {
  if (!logx::Enabled(kind)) return;
  const CallContext& ctx = Context();
  const auto& log_fields = ctx.LogFields();
  Fields fields;
  fields.reserve(fields_.size() + call_fields.size() + 3 + log_fields.size());
  fields.insert(fields.end(), fields_.begin(), fields_.end());
  fields.insert(fields.end(), std::make_move_iterator(call_fields.begin()),
                std::make_move_iterator(call_fields.end()));
  fields.push_back({"caller", logx::CallerText(where)});
  const SpanIdentity& span = ctx.SpanId();
  if (span.IsValid()) {
    fields.push_back({"trace", span.TraceIdHex()});
    fields.push_back({"span", span.SpanIdHex()});
  }
  for (const auto& [key, value] : log_fields) fields.push_back({key, value});
  logx::WriteLine(kind, std::move(content), std::move(fields));
}

}  // namespace framework::logging
