#include "framework/core/json_string.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framework/core/byte_set.h"
#include "framework/core/utf8.h"

namespace framework {
namespace {

// Bytes that a JSON string does not carry as they are: escaped, or checked as UTF-8. Runs of other
// bytes are copied in one piece.
constexpr ByteSet kNotPlain = ByteSet("\"\\<>&").AddRange(0x00, 0x1F).AddRange(0x80, 0xFF);

// Writes the bytes that need care at text[i] (one byte, or a whole UTF-8 sequence); gives how
// many bytes of the text that took. REQUIRES: kNotPlain holds text[i].
size_t AppendNotPlain(std::string& out, std::string_view text, size_t i) {
  using namespace std::string_view_literals;
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    switch (c) {
      case '"':
        out += "\\\""sv;
        break;
      case '\\':
        out += "\\\\"sv;
        break;
      case '\n':
        out += "\\n"sv;
        break;
      case '\r':
        out += "\\r"sv;
        break;
      case '\t':
        out += "\\t"sv;
        break;
      default: {  // the other control bytes, and < > &
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
    return 1;
  }
  const size_t length = Utf8Length(text, i);
  if (length == 0) {
    out += "\\ufffd"sv;
    return 1;
  }
  const std::string_view sequence = text.substr(i, length);
  // U+2028 and U+2029 end lines in JavaScript; escaped so that a line stays one line there too.
  if (sequence == "\xE2\x80\xA8") {
    out += "\\u2028"sv;
  } else if (sequence == "\xE2\x80\xA9") {
    out += "\\u2029"sv;
  } else {
    out += sequence;
  }
  return length;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  // One allocation for the usual text, which needs few escapes or none.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t copied = 0;  // text[copied, i) is plain and not yet in `out`
  const auto take = [&](size_t at) {
    if (at < copied) return;  // inside a sequence written already
    out.append(text.data() + copied, at - copied);
    copied = at + AppendNotPlain(out, text, at);
  };
  size_t i = 0;
#if defined(__SSE2__)
  // Every log line's content passes through here, often JSON with many quotes: sixteen bytes are
  // looked at in one step, and every byte of a block that needs care is taken from one mask.
  // Compared as signed bytes, both control bytes and bytes of 0x80 and above are below 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i hits = _mm_cmplt_epi8(bytes, space);
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, quote));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, backslash));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, less));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, greater));
    hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, ampersand));
    for (auto mask = static_cast<unsigned int>(_mm_movemask_epi8(hits)); mask != 0;
         mask &= mask - 1) {
      take(i + static_cast<size_t>(__builtin_ctz(mask)));
    }
  }
#endif
  for (i = kNotPlain.Find(text, std::max(i, copied)); i < text.size();
       i = kNotPlain.Find(text, copied)) {
    take(i);
  }
  out.append(text.data() + copied, text.size() - copied);
  out += '"';
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text[copied, i) is valid and not yet in `out`
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = Utf8Length(text, i);
    if (length > 0) {
      i += length;
      continue;
    }
    out.append(text, copied, i - copied);
    out += "\xEF\xBF\xBD";
    copied = ++i;
  }
  if (copied == 0) return std::string(text);
  out.append(text, copied, std::string_view::npos);
  return out;
}

}  // namespace framework
