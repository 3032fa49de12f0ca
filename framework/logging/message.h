// Message texts of log lines: parts joined into one text, or printf-style formatting.
//
// Parts are joined directly when either neighbour is a text, with one space between two parts
// that are both not texts ("id", 7, 8 -> "id7 8").
//
// printf-style: the conversions of C printf (%d %x %f %s %c ...), with flags, width and precision,
// plus %v, which writes any argument in its default text form. %s also takes any argument (its text
// form). Formatting never fails: a fault in the format shows in square brackets where it occurs,
// so the line still reaches the log and the mistake is visible in it: "[%d does not fit text]",
// "[%d has no value]", "[%z is not a conversion]", "[% without a conversion]" at the end, and
// "[extra values: a, b]" after the text.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/logging/field.h"

namespace framework::logging {

struct Part {
  std::string text;
  bool is_text = false;
};

template <typename T>
Part ToPart(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::string(std::string_view(value)), true};
  } else {
    return {ValueText(ToValue(value)), false};
  }
}

std::string JoinParts(std::span<const Part> parts);

template <typename... Rest>
std::string JoinParts(const Part& first, const Rest&... rest) {
  const Part parts[] = {first, ToPart(rest)...};
  return JoinParts(std::span<const Part>(parts));
}

std::string SprintfValues(std::string_view format, std::span<const FieldValue> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FieldValue, sizeof...(Args)> values{ToValue(args)...};
  return SprintfValues(format, values);
}

}  // namespace framework::logging
