// The logger bound to one call's context: its lines carry the call's `trace` and `span` (when the
// context holds a valid span) and the fields the context carries.
//
// Fields of a line, in this order: the logger's own fields (with `duration`), the call fields,
// `caller`, `trace`, `span`, then the context's log fields. Each level has four forms: message
// parts (Info), printf-style (Infof), one value as the content (Infov) and a text with call fields
// (Infow). The With* methods change this logger and return it.
// A logger given a context that lives on (the call's own) refers to it, for the price of a
// pointer, and must not outlive it; its lines carry the context as it is when each is written. A
// logger given a context that ends with the expression (a temporary) keeps it.
// Thread-safety: a logger is a value for one thread; copies are independent but for the context
// they refer to. Writing goes through the process-wide facility and is safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "framework/core/call_context.h"
#include "framework/logging/logx.h"

namespace framework::logging {

class ContextLogger {
 public:
  explicit ContextLogger(const CallContext& ctx) : ctx_(&ctx) {}
  explicit ContextLogger(CallContext&& ctx) : kept_(std::move(ctx)) {}

  template <typename... Rest>
  void Debug(PartAt first, const Rest&... rest) {
    Parts(Kind::kDebug, first, rest...);
  }
  template <typename... Args>
  void Debugf(TextAt format, const Args&... args) {
    Format(Kind::kDebug, format, args...);
  }
  void Debugv(ValueAt value) { Emit(Kind::kDebug, std::move(value.value), {}, value.where); }
  void Debugw(TextAt message, Fields fields) { Fielded(Kind::kDebug, message, std::move(fields)); }

  template <typename... Rest>
  void Info(PartAt first, const Rest&... rest) {
    Parts(Kind::kInfo, first, rest...);
  }
  template <typename... Args>
  void Infof(TextAt format, const Args&... args) {
    Format(Kind::kInfo, format, args...);
  }
  void Infov(ValueAt value) { Emit(Kind::kInfo, std::move(value.value), {}, value.where); }
  void Infow(TextAt message, Fields fields) { Fielded(Kind::kInfo, message, std::move(fields)); }

  template <typename... Rest>
  void Error(PartAt first, const Rest&... rest) {
    Parts(Kind::kError, first, rest...);
  }
  template <typename... Args>
  void Errorf(TextAt format, const Args&... args) {
    Format(Kind::kError, format, args...);
  }
  void Errorv(ValueAt value) { Emit(Kind::kError, std::move(value.value), {}, value.where); }
  void Errorw(TextAt message, Fields fields) { Fielded(Kind::kError, message, std::move(fields)); }

  template <typename... Rest>
  void Slow(PartAt first, const Rest&... rest) {
    Parts(Kind::kSlow, first, rest...);
  }
  template <typename... Args>
  void Slowf(TextAt format, const Args&... args) {
    Format(Kind::kSlow, format, args...);
  }
  void Slowv(ValueAt value) { Emit(Kind::kSlow, std::move(value.value), {}, value.where); }
  void Sloww(TextAt message, Fields fields) { Fielded(Kind::kSlow, message, std::move(fields)); }

  ContextLogger& WithContext(const CallContext& ctx);
  ContextLogger& WithContext(CallContext&& ctx);
  // Appends a `duration` field: milliseconds as "%.1fms".
  ContextLogger& WithDuration(std::chrono::nanoseconds duration);
  ContextLogger& WithFields(const Fields& fields);

 private:
  template <typename... Rest>
  void Parts(Kind kind, const PartAt& first, const Rest&... rest) {
    if (!logx::Enabled(kind)) return;
    Emit(kind, JoinParts(first.part, rest...), {}, first.where);
  }
  template <typename... Args>
  void Format(Kind kind, const TextAt& format, const Args&... args) {
    if (!logx::Enabled(kind)) return;
    Emit(kind, Sprintf(format.text, args...), {}, format.where);
  }
  void Fielded(Kind kind, const TextAt& message, Fields fields) {
    Emit(kind, std::string(message.text), std::move(fields), message.where);
  }
  void Emit(Kind kind, FieldValue content, Fields call_fields, const std::source_location& where);
  const CallContext& Context() const { return kept_ ? *kept_ : *ctx_; }

  // One of the two is set: the context kept, or the one referred to.
  std::optional<CallContext> kept_;
  const CallContext* ctx_ = nullptr;
  Fields fields_;
};

}  // namespace framework::logging
