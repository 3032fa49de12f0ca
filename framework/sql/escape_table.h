// Escaping of a text by a table: each byte is copied as it is, replaced by a short text, or
// refused. Runs of bytes copied as they are go in one piece, so a text costs a table read a byte.
// Immutable once built; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "framework/core/byte_set.h"

namespace framework::sql {

class EscapeTable {
 public:
  // `with` is never empty: an empty entry marks a refused byte.
  constexpr EscapeTable& Replace(char c, std::string_view with) {
    const auto byte = static_cast<unsigned char>(c);
    stops_.AddRange(byte, byte);
    replacements_[byte] = with;
    return *this;
  }

  // Bytes from `first` to `last`, both included, make Append refuse the text.
  constexpr EscapeTable& Refuse(unsigned char first, unsigned char last) {
    stops_.AddRange(first, last);
    return *this;
  }

  // Appends `text` escaped; false, with part of the text appended, at the first refused byte.
  bool Append(std::string& out, std::string_view text) const {
    size_t i = 0;
    while (true) {
      const size_t run = stops_.Find(text, i);
      out.append(text.data() + i, run - i);
      if (run == text.size()) return true;
      const std::string_view with = replacements_[static_cast<unsigned char>(text[run])];
      if (with.empty()) return false;
      out += with;
      i = run + 1;
    }
  }

 private:
  ByteSet stops_{""};
  std::array<std::string_view, 256> replacements_{};
};

}  // namespace framework::sql
