/*
 * Turns field values into the text that log lines show, picking the conversion by the alternative
 * the variant holds; durations have a function of their own.
 */
#include "framework/logging/field.h"

#include <fmt/compile.h>
#include <fmt/format.h>

namespace framework::logging {

std::string ValueText(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(int64_t number) const { return fmt::format("{}", number); }
    std::string operator()(uint64_t number) const { return fmt::format("{}", number); }
    std::string operator()(double number) const { return fmt::format("{}", number); }
    std::string operator()(const std::vector<std::string>& texts) const {
      return fmt::format("[{}]", fmt::join(texts, " "));
    }
  };
  return std::visit(Visitor{}, value);
}

std::string DurationText(std::chrono::nanoseconds duration) {
  // The count becomes a 32-bit float before the division, which leaves about seven significant
  // digits; 1,500,000 ns gives 1.5 and the text "1.5ms".
  const auto millis = static_cast<float>(duration.count()) / 1e6f;
  // The same digits as printf's "%.1f", without parsing a format on every line.
  return fmt::format(FMT_COMPILE("{:.1f}ms"), millis);
}

}  // namespace framework::logging
