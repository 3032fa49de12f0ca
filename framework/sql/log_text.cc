#include "framework/sql/log_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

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

// Where a statement's argument marks are, which does not depend on its arguments.
struct Layout {
  std::vector<size_t> marks;    // each `?` outside a quoted run, up to a lone backslash
  bool lone_backslash = false;  // a quoted run ends in a backslash with nothing after it
};

Layout Scan(std::string_view query) {
  Layout layout;
  size_t i = 0;
  while ((i = kMarkOrQuote.Find(query, i)) < query.size()) {
    if (query[i] == '?') {
      layout.marks.push_back(i++);
      continue;
    }
    // A quoted run ends at its closing quote, or at the end when it never closes; a backslash in it
    // carries the byte after it.
    const char quote = query[i];
    const ByteSet& stops = quote == '\''  ? kQuoteStops
                           : quote == '"' ? kDoubleQuoteStops
                                          : kBacktickStops;
    for (i = stops.Find(query, i + 1); i < query.size() && query[i] == '\\';
         i = stops.Find(query, i + 2)) {
      if (i + 1 == query.size()) {
        layout.lone_backslash = true;
        return layout;
      }
    }
    if (i < query.size()) ++i;
  }
  return layout;
}

// A service sends the same few statement texts over and over, so each thread keeps the layouts of
// the last texts it rendered instead of scanning them again; long texts, rarely sent twice, are not
// kept.
struct RecentLayouts {
  static constexpr size_t kCount = 4;
  static constexpr size_t kLongestKept = 4096;
  std::array<std::string, kCount> queries;
  std::array<Layout, kCount> layouts;
  size_t next = 0;
  ~RecentLayouts();
};
// Plain per-thread storage, readable even after the thread's RecentLayouts is gone (a statement
// rendered while the thread or the process ends): then texts are scanned every time.
thread_local bool recent_layouts_gone = false;
thread_local RecentLayouts recent_layouts;
RecentLayouts::~RecentLayouts() { recent_layouts_gone = true; }

// The layout of `query`: one this thread kept, else scanned into `scanned` and kept in place of
// the oldest. Valid until the thread renders another statement text.
const Layout& LayoutOf(std::string_view query, Layout& scanned) {
  if (recent_layouts_gone) return scanned = Scan(query);
  RecentLayouts& recent = recent_layouts;
  for (size_t k = 0; k < RecentLayouts::kCount; ++k) {
    if (recent.queries[k] == query) return recent.layouts[k];
  }
  scanned = Scan(query);
  if (query.size() > RecentLayouts::kLongestKept) return scanned;
  const size_t k = recent.next;
  recent.next = (k + 1) % RecentLayouts::kCount;
  recent.queries[k] = query;
  recent.layouts[k] = std::move(scanned);
  return recent.layouts[k];
}

// Room for the statement with each argument rendered, so that the text is not moved as it grows.
size_t RenderedSizeGuess(std::string_view query, std::span<const Value> args) {
  size_t size = query.size();
  for (const Value& value : args) {
    size += 16;
    if (const auto* text = std::get_if<std::string>(&value)) size += text->size();
    if (const auto* nullable = std::get_if<NullString>(&value)) size += nullable->String.size();
  }
  return size;
}

// Why the marks of `layout` and `count` arguments do not pair up; no error when they do.
Error CheckPairing(const Layout& layout, size_t count) {
  const size_t marks = layout.marks.size();
  if (marks > count) {
    return Error::New(fmt::format("{} ? in sql, but only {} arguments provided", count + 1, count));
  }
  if (layout.lone_backslash) return Error::New("no char after escape char");
  if (marks < count) {
    return Error::New(fmt::format("{} arguments provided, not matching sql", marks));
  }
  return {};
}

}  // namespace

void AppendValue(std::string& out, const Value& value) { std::visit(Renderer{out}, value); }

std::string RenderValue(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

Result<std::string> Substitute(std::string_view query, std::span<const Value> args,
                               const ValueRenderer& render) {
  Layout scanned;
  const Layout& layout = LayoutOf(query, scanned);
  if (Error unpaired = CheckPairing(layout, args.size())) return unpaired;
  const std::vector<size_t>& marks = layout.marks;
  std::string out;
  out.reserve(RenderedSizeGuess(query, args));
  size_t copied = 0;  // query[copied, marks[k]) is still to be appended
  for (size_t k = 0; k < marks.size(); ++k) {
    out.append(query.data() + copied, marks[k] - copied);
    render(out, args[k]);
    copied = marks[k] + 1;
  }
  out.append(query.data() + copied, query.size() - copied);
  return out;
}

Error CheckLogText(std::string_view query, std::span<const Value> args) {
  if (args.empty()) return {};
  Layout scanned;
  return CheckPairing(LayoutOf(query, scanned), args.size());
}

Result<std::string> BuildLogText(std::string_view query, std::span<const Value> args) {
  if (args.empty()) return std::string(query);
  return Substitute(query, args, AppendValue);
}

}  // namespace framework::sql
