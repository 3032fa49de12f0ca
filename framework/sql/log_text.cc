#include "framework/sql/log_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace framework::sql {
namespace {

void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '\0':
        out += "\\x00";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\x1a':
        out += "\\x1a";
        break;
      case '"':
      case '\'':
      case '\\':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
}

struct Renderer {
  std::string& out;

  void operator()(const std::string& text) const {
    out.push_back('\'');
    AppendEscaped(out, text);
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
  for (size_t i = 0; i < query.size(); ++i) {
    const char c = query[i];
    if (c == '\'' || c == '"' || c == '`') {
      out.push_back(c);
      for (++i; i < query.size(); ++i) {
        out.push_back(query[i]);
        if (query[i] == c) break;
        if (query[i] == '\\') {
          if (i + 1 == query.size()) return Error::New("no char after escape char");
          out.push_back(query[++i]);
        }
      }
    } else if (c == '?') {
      ++marks;
      if (used == args.size()) {
        return Error::New(
            fmt::format("{} ? in sql, but only {} arguments provided", marks, args.size()));
      }
      render(out, args[used++]);
    } else {
      out.push_back(c);
    }
  }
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
