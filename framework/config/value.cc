/*
 * Makes the nodes of the configuration tree and writes a tree out as compact JSON. Each factory
 * sets the kind together with the field that kind uses and leaves the rest at their defaults;
 * Append relies on that pairing, reading only the field that matches the kind.
 */
#include "framework/config/value.h"

#include "framework/core/json_string.h"

namespace framework::config {
namespace {

// The recursion adds to one shared string, so nested values need no temporary strings of their
// own.
void Append(std::string& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBool:
      out += value.boolean ? "true" : "false";
      break;
    case Value::Kind::kNumber:
      // Written without quotes or checks, so the text given to Value::Number must already be a
      // valid JSON number.
      out += value.text;
      break;
    case Value::Kind::kString:
      AppendJsonString(out, value.text);
      break;
    case Value::Kind::kSequence:
      out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        Append(out, value.items[i]);
      }
      out += ']';
      break;
    case Value::Kind::kMapping:
      out += '{';
      // A key held twice is written twice, in stored order.
      for (size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out += ',';
        AppendJsonString(out, value.members[i].key);
        out += ':';
        Append(out, value.members[i].value);
      }
      out += '}';
      break;
  }
}

}  // namespace

// Out of line: the members' element types are complete only after the class.
Value Value::Null() { return Value{}; }

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.kind = Kind::kNumber;
  v.text = std::move(text);
  return v;
}

Value Value::String(std::string text) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(text);
  return v;
}

Value Value::Sequence() {
  Value v;
  v.kind = Kind::kSequence;
  return v;
}

Value Value::Mapping() {
  Value v;
  v.kind = Kind::kMapping;
  return v;
}

// A mapping of "a" to the sequence 1, true gives {"a":[1,true]}.
std::string ToJson(const Value& value) {
  std::string out;
  Append(out, value);
  return out;
}

const char* KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "a boolean";
    case Value::Kind::kNumber:
      return "a number";
    case Value::Kind::kString:
      return "a string";
    case Value::Kind::kSequence:
      return "a sequence";
    case Value::Kind::kMapping:
      return "a mapping";
  }
  // Reached only for a value outside the enum. Having no default case lets compilers warn when a
  // new kind is not handled.
  return "unknown";
}

}  // namespace framework::config
