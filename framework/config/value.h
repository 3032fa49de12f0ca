// The value tree that every configuration reader produces and the filler consumes.
//
// Its kinds are those of JSON: numbers are held as their decimal text so that no precision is lost
// before a key's type decides how to read them. A mapping keeps its members in file order and may
// hold the same key twice; lookups take the last one. Plain data: copy freely, no shared state.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace framework::config {

struct Member;

struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kSequence, kMapping };

  static Value Null();
  static Value Bool(bool b);
  static Value Number(std::string text);
  static Value String(std::string text);
  static Value Sequence();
  static Value Mapping();

  bool Is(Kind k) const { return kind == k; }

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;             // kNumber and kString
  std::vector<Value> items;     // kSequence
  std::vector<Member> members;  // kMapping
};

struct Member {
  Member(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}

  std::string key;
  Value value;
};

// Compact JSON text of the tree (members in their order), as shown in loading messages.
std::string ToJson(const Value& value);

// A kind as messages name it: null, a boolean, a number, a string, a sequence, a mapping.
const char* KindName(Value::Kind kind);

}  // namespace framework::config
