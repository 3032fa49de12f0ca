/*
 * Turns trace identities and baggage into header text and back, and moves them through call
 * metadata. Extract looks up each header on its own and leaves that part at its default when
 * parsing fails, so a bad traceparent does not cost the caller its baggage. Inject goes the other
 * way through the two Format functions. The parsers return nullopt rather than a partial result,
 * and no state is kept between calls.
 */
#include "framework/telemetry/tracing/propagation.h"

#include "framework/http/client.h"
#include "framework/telemetry/tracing/text.h"

namespace framework::telemetry {

namespace {

constexpr size_t kMaxBaggageMembers = 180;
constexpr size_t kMaxBaggageBytes = 8192;

// Needs exactly two lower-case digits per output byte, high digit first: "4b" gives 4 * 16 + 11 =
// 75. Bytes before a bad digit are already written, so `out` counts only after a true result.
template <size_t N>
bool ParseHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    const int high = LowerHexDigit(text[2 * i]);
    const int low = LowerHexDigit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || HexDigit(text[i + 1]) < 0 || HexDigit(text[i + 2]) < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else if (c <= 0x20 || c == 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // "%" is escaped too, since PercentDecode would read it as the start of an escape: "d%"
    // becomes "d%25". The unsigned byte sends values from 0x80 up to the escape branch and keeps
    // both kDigits indexes within 0 to 15.
    if (byte > 0x20 && byte < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kDigits[byte >> 4]);
      out.push_back(kDigits[byte & 0xf]);
    }
  }
  return out;
}

// Metadata keys arrive in lower case, so a keyed lookup finds them.
std::optional<std::string> First(const CallContext::Metadata& metadata, const std::string& key) {
  // Yields the first of several equal keys. For an absent key it yields the next greater one or
  // the end, hence both checks below.
  const auto it = metadata.lower_bound(key);
  if (it == metadata.end() || it->first != key) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<SpanIdentity> ParseTraceParent(std::string_view value) {
  value = TrimBlanks(value);
  std::array<uint8_t, 1> version{};
  // 55 is 2 + 1 + 32 + 1 + 16 + 1 + 2: version, trace id, span id and flags with dashes at 2, 35
  // and 52. This size check comes first because the fixed offsets below rely on it.
  if (value.size() < 55 || !ParseHex(value.substr(0, 2), version) || version[0] == 0xff) {
    return std::nullopt;
  }
  if (version[0] == 0 && value.size() != 55) return std::nullopt;
  if (value.size() > 55 && value[55] != '-') return std::nullopt;
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return std::nullopt;
  SpanIdentity identity;
  std::array<uint8_t, 1> flags{};
  if (!ParseHex(value.substr(3, 32), identity.trace_id) ||
      !ParseHex(value.substr(36, 16), identity.span_id) || !ParseHex(value.substr(53, 2), flags)) {
    return std::nullopt;
  }
  identity.flags = flags[0];
  if (!identity.IsValid()) return std::nullopt;
  return identity;
}

std::string FormatTraceParent(const SpanIdentity& identity) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string flags{kDigits[identity.flags >> 4], kDigits[identity.flags & 0xf]};
  // Writes version 00 whatever version was parsed, so fields appended by a later version are not
  // passed on.
  return "00-" + identity.TraceIdHex() + "-" + identity.SpanIdHex() + "-" + flags;
}

std::optional<Baggage> ParseBaggage(std::string_view value) {
  if (value.size() > kMaxBaggageBytes) return std::nullopt;
  Baggage baggage;
  size_t members = 0;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view member = value.substr(0, comma);
    const std::string_view pair = member.substr(0, member.find(';'));
    const size_t equals = pair.find('=');
    // An empty value or a trailing comma ends here, because the empty member has no "=".
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = TrimBlanks(pair.substr(0, equals));
    // Decoding follows the splitting, so a "%2C" stays part of the value. Only the first "="
    // separates: "path=c=d" has the value "c=d".
    std::optional<std::string> decoded = PercentDecode(TrimBlanks(pair.substr(equals + 1)));
    if (!http::IsHttpToken(key) || !decoded || ++members > kMaxBaggageMembers) return std::nullopt;
    // A repeated key keeps its last value, though each repeat counts towards the member limit.
    baggage[std::string(key)] = std::move(*decoded);
    if (comma == std::string_view::npos) break;
    value = value.substr(comma + 1);
  }
  return baggage;
}

std::string FormatBaggage(const Baggage& baggage) {
  std::string out;
  for (const auto& [key, value] : baggage) {
    if (!out.empty()) out.push_back(',');
    out += key + "=" + PercentEncode(value);
  }
  return out;
}

Extracted Extract(const CallContext::Metadata& metadata) {
  Extracted extracted;
  if (auto traceparent = First(metadata, "traceparent")) {
    if (auto identity = ParseTraceParent(*traceparent)) extracted.remote = *identity;
  }
  if (auto header = First(metadata, "baggage")) {
    if (auto baggage = ParseBaggage(*header)) extracted.baggage = std::move(*baggage);
  }
  return extracted;
}

void Inject(const SpanIdentity& identity, const Baggage& baggage, CallContext::Metadata& metadata) {
  if (identity.IsValid()) metadata.emplace("traceparent", FormatTraceParent(identity));
  if (!baggage.empty()) metadata.emplace("baggage", FormatBaggage(baggage));
}

}  // namespace framework::telemetry
