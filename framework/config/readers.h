// Readers of the three configuration file forms. Each turns a text into a value tree or fails
// with the reader's own message; none of them checks what the top level holds.
//
// YAML follows the YAML 1.1 rules for plain (unquoted, untagged) scalars: the boolean words
// (y, yes, on, true, n, no, off, false in their usual capitalisations), the null forms (~, null,
// empty), and integers (decimal with _ separators, 0b binary, 0x hex, 0 or 0o octal, base 60 such
// as 1:30) and floats (1.5, .5, 6.8523e+5, base 60, .inf, .nan). The tree is then normalised:
// mapping keys become their text, numbers their decimal text (floats in plain decimal notation),
// every null the empty string. Infinities and NaN cannot be written that way and fail. Aliases
// are expanded, and merge keys (<<: a mapping or a sequence of mappings) bring in the members
// that the mapping does not hold itself, earlier mappings of a sequence before later ones. A
// document that nests deeper than kMaxDepth or expands beyond kMaxYamlValues values fails
// instead of exhausting the process.
//
// JSON keeps every number's text as written (integers in their canonical form) and keeps null.
// TOML keeps the kinds of its values; dates and times become their text.
//
// None of them throws. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

#include "framework/config/value.h"
#include "framework/core/error.h"

namespace framework::config {

inline constexpr int kMaxDepth = 256;
inline constexpr size_t kMaxYamlValues = 100000;

Result<Value> ReadYaml(std::string_view text);
Result<Value> ReadJson(std::string_view text);
Result<Value> ReadToml(std::string_view text);

}  // namespace framework::config
