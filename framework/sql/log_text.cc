#include "framework/sql/log_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "framework/core/byte_set.h"
#include "framework/sql/escape_table.h"

namespace framework::sql {
namespace {

// Every statement is rendered, so runs of bytes that stay as they are are copied in one piece.
constexpr ByteSet kMarkOrQuote("?'\"`");
constexpr ByteSet kQuoteStops("'\\");
constexpr ByteSet kDoubleQuoteStops("\"\\");
constexpr ByteSet kBacktickStops("`\\");

constexpr EscapeTable kLogTextEscapes = EscapeTable()
                                            .Replace('\0', "\\x00")
                                            .Replace('\n', "\\n")
                                            .Replace('\r', "\\r")
                                            .Replace('\x1a', "\\x1a")
                                            .Replace('"', "\\\"")
                                            .Replace('\'', "\\'")
                                            .Replace('\\', "\\\\");

struct Renderer {
  std::string& out;

  void operator()(const std::string& text) const {
    out.push_back('\'');
    kLogTextEscapes.Append(out, text);
    out.push_back('\'');
  }
  void operator()(const NullString& text) const {
    out += '{';
    out += text.String;
    out += text.Valid ? " true}" : " false}";
  }
  void operator()(int64_t number) const { fmt::format_to(std::back_inserter(out), "{}", number); }
  void operator()(bool flag) const { out.push_back(flag ? '1' : '0'); }
  void operator()(double number) const { fmt::format_to(std::back_inserter(out), "{}", number); }
  void operator()(Time time) const {
    fmt::format_to(std::back_inserter(out), "'{:%Y-%m-%d %H:%M:%S}'",
                   std::chrono::time_point_cast<std::chrono::microseconds>(time));
  }
};

}  // namespace

void AppendValue(std::string& out, const Value& value) { std::visit(Renderer{out}, value); }

std::string RenderValue(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

Result<std::string> Substitute(std::string_view query, std::span<const Value> args,
                               const ValueRenderer& render) {
  std::string out;
  out.reserve(query.size() + args.size() * 16);
  size_t used = 0;
  size_t marks = 0;
  size_t copied = 0;  // query[copied, i) is still to be appended
  size_t i = 0;
  while ((i = kMarkOrQuote.Find(query, i)) < query.size()) {
    const char c = query[i];
    if (c == '?') {
      ++marks;
      if (used == args.size()) {
        return Error::New(
            fmt::format("{} ? in sql, but only {} arguments provided", marks, args.size()));
      }
      out.append(query.data() + copied, i - copied);
      render(out, args[used++]);
      copied = ++i;
      continue;
    }
    // A quoted run ends at its closing quote, or at the end when it never closes; a backslash in it
    // carries the byte after it.
    const ByteSet& stops = c == '\'' ? kQuoteStops : c == '"' ? kDoubleQuoteStops : kBacktickStops;
    for (i = stops.Find(query, i + 1); i < query.size() && query[i] == '\\';
         i = stops.Find(query, i + 2)) {
      if (i + 1 == query.size()) return Error::New("no char after escape char");
    }
    if (i < query.size()) ++i;
  }
  out.append(query.data() + copied, query.size() - copied);
  if (used < args.size()) {
    return Error::New(fmt::format("{} arguments provided, not matching sql", used));
  }
  return out;
}

Result<std::string> BuildLogText(std::string_view query, std::span<const Value> args) {
  if (args.empty()) return std::string(query);
  return Substitute(query, args, AppendValue);
}

}  // namespace framework::sql
