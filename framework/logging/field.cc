#include "framework/logging/field.h"

#include <fmt/format.h>
#include <fmt/printf.h>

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
  const auto millis = static_cast<float>(duration.count()) / 1e6f;
  return fmt::sprintf("%.1fms", millis);
}

}  // namespace framework::logging
