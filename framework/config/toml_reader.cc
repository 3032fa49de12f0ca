/*
 * Parses TOML text with toml++ and copies the result, node by node, into the Value tree. Syntax
 * errors, floats that are not finite and too deep nesting all come back as an Error, the first two
 * with their position in the text. The parser reports bad syntax by throwing, which is why a build
 * without its exceptions is rejected.
 */
#include <toml++/toml.h>

#include <exception>
#include <sstream>
#include <string>

#include "framework/config/readers.h"
#include "framework/config/text.h"

#if !TOML_EXCEPTIONS
#error "the TOML reader reports syntax errors through toml::parse_error"
#endif

namespace framework::config {
namespace {

std::string Where(const char* what, const toml::source_region& source) {
  return std::string(what) + " at line " + std::to_string(source.begin.line) + ", column " +
         std::to_string(source.begin.column);
}

// The root has depth 0 and each table or array adds one. The first child that fails ends the whole
// conversion, so no partial tree is returned.
Result<Value> Convert(const toml::node& node, int depth) {
  if (depth > kMaxDepth) {
    return Error::New("the TOML text nests deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  if (const auto* table = node.as_table()) {
    Value out = Value::Mapping();
    for (const auto& [key, child] : *table) {
      auto value = Convert(child, depth + 1);
      if (!value.ok()) return value.error();
      out.members.emplace_back(std::string(key.str()), std::move(value).value());
    }
    return out;
  }
  if (const auto* array = node.as_array()) {
    Value out = Value::Sequence();
    for (const auto& child : *array) {
      auto value = Convert(child, depth + 1);
      if (!value.ok()) return value.error();
      out.items.push_back(std::move(value).value());
    }
    return out;
  }
  if (const auto* s = node.as_string()) return Value::String(s->get());
  if (const auto* i = node.as_integer()) return Value::Number(std::to_string(i->get()));
  if (const auto* b = node.as_boolean()) return Value::Bool(b->get());
  if (const auto* f = node.as_floating_point()) {
    // TOML allows inf and nan, but the tree holds plain decimal text, so FormatFloat refuses them.
    // A float 1.0 becomes "1", the same text as the integer 1.
    auto text = FormatFloat(f->get());
    if (!text.ok()) {
      return Error::New(Where("TOML value", f->source()) + ": " + text.error().Text());
    }
    return Value::Number(std::move(text).value());
  }
  // Dates and times: their TOML text.
  std::ostringstream text;
  // The lambda is generic because visit() instantiates it for every node type, though only dates
  // and times get this far.
  node.visit([&text](const auto& leaf) { text << leaf; });
  return Value::String(text.str());
}

}  // namespace

Result<Value> ReadToml(std::string_view text) {
  try {
    const toml::table table = toml::parse(text);
    return Convert(table, 0);
  } catch (const toml::parse_error& e) {
    // toml::parse_error is itself a std::exception, so it has to be caught first or the position
    // would be lost.
    return Error::New(Where("TOML error", e.source()) + ": " + std::string(e.description()));
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace framework::config
