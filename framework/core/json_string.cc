#include "framework/core/json_string.h"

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

// The end of the run of plain bytes that starts at `i`. Every log line's content passes through
// here, so where the machine has vector instructions sixteen bytes are looked at in one step.
size_t PlainRunEnd(std::string_view text, size_t i) {
#if defined(__SSE2__)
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
    const auto mask = static_cast<unsigned int>(_mm_movemask_epi8(hits));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  return kNotPlain.Find(text, i);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const size_t run = PlainRunEnd(text, i);
    if (run > i) {
      out.append(text.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t length = Utf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, length);
    // U+2028 and U+2029 end lines in JavaScript; escaped so that a line stays one line there too.
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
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
