/*
 * Builds message texts, either by joining parts or by filling a printf-style format. SprintfValues
 * walks the format once from left to right and gives each valid conversion the next argument. A
 * bare %s or %v is appended as text at once; other directives go through Convert to fmt. Faults
 * become bracketed text in the output, and a faulty directive uses up no argument.
 */
#include "framework/logging/message.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cctype>

namespace framework::logging {
namespace {

constexpr std::string_view kFlags = "-+ #0";
// Length modifiers are not accepted: "%ld" stops at 'l' and yields "[%l is not a conversion]"
// followed by a plain "d".
constexpr std::string_view kConversions = "diouxXeEfFgGaAcsv";

// One conversion applied to one argument; `directive` is "%" flags width precision (no conversion).
std::string Convert(std::string directive, char conversion, const FieldValue& arg) {
  if (conversion == 'v' || conversion == 's') {
    // Flags that C reserves for numbers make fmt reject a text; they mean nothing for one.
    std::erase_if(directive, [](char c) { return c == '+' || c == '#' || c == '0'; });
    return fmt::sprintf(directive + 's', ValueText(arg));
  }
  try {
    return std::visit(
        [&](const auto& value) -> std::string {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            // fmt has no conversion for a list, so it takes the same path as a type mismatch and
            // ends in the catch below.
            throw fmt::format_error("list");
          } else {
            return fmt::sprintf(directive + conversion, value);
          }
        },
        arg);
  } catch (const fmt::format_error&) {
    return fmt::format("[%{} does not fit {}]", conversion, ValueText(arg));
  }
}

}  // namespace

std::string JoinParts(std::span<const Part> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // A space needs two neighbours that are both not texts: "id", 7, 8 gives "id7 8".
    if (i > 0 && !parts[i - 1].is_text && !parts[i].is_text) out += ' ';
    out += parts[i].text;
  }
  return out;
}

std::string SprintfValues(std::string_view format, std::span<const FieldValue> args) {
  std::string out;
  out.reserve(format.size() + 64);
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && kFlags.find(format[j]) != std::string_view::npos) ++j;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
    if (j < format.size() && format[j] == '.') {
      ++j;
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
    }
    // Also true when the format ended inside the directive; i then moves past the end and the loop
    // stops.
    if (j >= format.size() || kConversions.find(format[j]) == std::string_view::npos) {
      out += j < format.size() ? fmt::format("[%{} is not a conversion]", format[j])
                               : "[% without a conversion]";
      i = j + 1;
      continue;
    }
    const char conversion = format[j];
    if (next >= args.size()) {
      out += fmt::format("[%{} has no value]", conversion);
    } else if (j == i + 1 && (conversion == 's' || conversion == 'v')) {
      // The common bare %s needs no formatting: the text goes in as it is.
      const FieldValue& arg = args[next++];
      if (const auto* text = std::get_if<std::string>(&arg)) {
        out += *text;
      } else {
        out += ValueText(arg);
      }
    } else {
      out += Convert(std::string(format.substr(i, j - i)), conversion, args[next++]);
    }
    i = j + 1;
  }
  // Arguments left over are shown, not dropped, so a forgotten conversion is noticed.
  if (next < args.size()) {
    out += "[extra values: ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += ValueText(args[k]);
    }
    out += ']';
  }
  return out;
}

}  // namespace framework::logging
