// Fields of a log line: a key and a value, and the conversions that make values from what callers
// pass in.
//
// Values are converted when the field is made: an error becomes its message text, a duration its
// milliseconds text ("%.1fms"), a list its texts; texts, booleans and numbers stay as they are.
// Pure values and functions, safe from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "framework/core/error.h"

namespace framework::logging {

using FieldValue =
    std::variant<std::string, bool, int64_t, uint64_t, double, std::vector<std::string>>;

struct Field {
  std::string key;
  FieldValue value;
};
using Fields = std::vector<Field>;

// The default text form: texts as they are, "true"/"false", decimal numbers (shortest form that
// reads back the same double), lists as "[a b c]".
std::string ValueText(const FieldValue& value);

// Milliseconds with one decimal and "ms", computed in 32-bit float as the log lines show them.
std::string DurationText(std::chrono::nanoseconds duration);

template <typename T>
FieldValue ToValue(const T& value) {
  if constexpr (std::is_same_v<T, FieldValue>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return static_cast<int64_t>(value);
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<uint64_t>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_same_v<T, Error>) {
    return value.Text();
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(value); }) {
    return DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    std::vector<std::string> texts;
    for (const auto& item : value) texts.push_back(ValueText(ToValue(item)));
    return texts;
  }
}

template <typename T>
Field MakeField(std::string key, const T& value) {
  return Field{std::move(key), ToValue(value)};
}

}  // namespace framework::logging
