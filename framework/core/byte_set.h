// A set of byte values, for the escaping loops that copy runs of ordinary bytes in one piece and
// stop only at the bytes that need handling. Looking a byte up is one table read, so a run is
// scanned at a few instructions a byte however many members the set has.
// Immutable once built; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace framework {

class ByteSet {
 public:
  constexpr explicit ByteSet(std::string_view members) {
    for (const char c : members) members_[static_cast<unsigned char>(c)] = true;
  }

  // Adds every byte value from `first` to `last`, both included.
  constexpr ByteSet& AddRange(unsigned char first, unsigned char last) {
    for (unsigned int c = first; c <= last; ++c) members_[c] = true;
    return *this;
  }

  constexpr bool Has(char c) const { return members_[static_cast<unsigned char>(c)]; }

  // The index of the first byte of `text` at or after `from` that is in the set, or text.size().
  constexpr size_t Find(std::string_view text, size_t from) const {
    while (from < text.size() && !Has(text[from])) ++from;
    return from;
  }

 private:
  std::array<bool, 256> members_{};
};

}  // namespace framework
