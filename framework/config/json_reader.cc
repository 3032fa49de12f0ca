/*
 * Turns a JSON text into a Value tree without building the library's own document first. The
 * parser calls the builder once per event; containers wait on a stack until they close and then
 * join their parent, and the outermost value becomes the root. A callback that returns false stops
 * the parse, and Finish then hands out either the tree or the stored error.
 */
#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "framework/config/readers.h"

namespace framework::config {
namespace {

// Receives the parser's events and assembles the tree; numbers arrive with their text.
class JsonTreeBuilder {
 public:
  bool null() { return Add(Value::Null()); }
  bool boolean(bool b) { return Add(Value::Bool(b)); }
  bool number_integer(int64_t n) { return Add(Value::Number(std::to_string(n))); }
  bool number_unsigned(uint64_t n) { return Add(Value::Number(std::to_string(n))); }
  // Fractions, exponents and integers beyond 64 bits arrive here; keeping the text instead of the
  // double leaves 1.50E+2 or a 23-digit integer unchanged.
  bool number_float(double /*value*/, const std::string& text) { return Add(Value::Number(text)); }
  bool string(std::string& s) { return Add(Value::String(std::move(s))); }
  bool binary(nlohmann::json::binary_t& /*bytes*/) { return false; }
  bool start_object(size_t /*elements*/) { return Open(Value::Mapping()); }
  bool key(std::string& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(size_t /*elements*/) { return Open(Value::Sequence()); }
  bool end_array() { return Close(); }
  bool parse_error(size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads well alone.
    std::string message = e.what();
    if (const auto end = message.find("] ");
        !message.empty() && message[0] == '[' && end != std::string::npos) {
      message.erase(0, end + 2);
    }
    error_ = std::move(message);
    return false;
  }

  Result<Value> Finish(bool parsed) {
    // Both are checked because text after a complete value, as in "{} x", fails the parse when
    // root_ is already set.
    if (!parsed || !root_) {
      return Error::New(error_.empty() ? "the JSON text holds no value" : error_);
    }
    return std::move(*root_);
  }

 private:
  bool Add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().Is(Value::Kind::kMapping)) {
      open_.back().members.emplace_back(std::move(keys_.back()), std::move(v));
    } else {
      open_.back().items.push_back(std::move(v));
    }
    return true;
  }
  bool Open(Value container) {
    // With 256 containers open the next one is refused. The message is set here because the parser
    // sends no parse_error when a callback stops it.
    if (open_.size() >= static_cast<size_t>(kMaxDepth)) {
      error_ = "the JSON text nests deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    open_.push_back(std::move(container));
    // Sequences get an unused slot too, so keys_.back() belongs to open_.back() at every depth.
    keys_.emplace_back();
    return true;
  }
  bool Close() {
    // Both stacks are popped before Add, so that it sees the parent, or no open container when
    // this was the root.
    Value done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return Add(std::move(done));
  }

  std::vector<Value> open_;
  std::vector<std::string> keys_;  // the pending key of each open mapping
  std::optional<Value> root_;
  std::string error_;
};

}  // namespace

Result<Value> ReadJson(std::string_view text) {
  try {
    JsonTreeBuilder builder;
    const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return builder.Finish(parsed);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace framework::config
