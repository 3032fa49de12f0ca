/*
 * Walks the declared fields of a section in order and writes each into an untyped record through
 * the member pointer its field yields. FillField looks up the key and settles its presence rule,
 * then passes an absent key to FillAbsent or a written one to Assign, which picks the converter
 * for the field's kind. Sections and lists of sections lead back into FillSection, so nesting is
 * handled by recursion. The path handed down serves error messages only. The first error is
 * returned up through all levels unchanged and ends the walk.
 */
#include "framework/config/fill.h"

#include <algorithm>
#include <map>
#include <string>

#include "framework/config/duration.h"
#include "framework/config/readers.h"
#include "framework/config/text.h"

namespace framework::config::detail {
namespace {

using Presence = Key::Presence;
using StringMap = std::map<std::string, std::string>;

// The declared key `name` in a mapping, matched without regard to case; the last one wins.
const Value* Find(const Value& mapping, std::string_view name) {
  // Runs backwards so that the first match is the last one written. The pointer returned points
  // into the mapping and is valid only as long as that is.
  for (size_t i = mapping.members.size(); i-- > 0;) {
    if (EqualFoldAscii(mapping.members[i].key, name)) return &mapping.members[i].value;
  }
  return nullptr;
}

std::string Join(const std::string& parent, const std::string& name) {
  // The top level has an empty path, so its keys appear bare ("port") and nested ones dotted
  // ("server.port").
  return parent.empty() ? name : parent + "." + name;
}

Error NotSet(const std::string& path) { return Error::New("field " + Quote(path) + " is not set"); }

Error Mismatch(const std::string& path) {
  return Error::New("type mismatch for field " + Quote(path));
}

Error MismatchExpect(const std::string& path, const char* type) {
  return Error::New("type mismatch for field " + Quote(path) + ", expect " + Quote(type) +
                    ", actual " + Quote(type));
}

std::string OptionList(const std::vector<std::string>& options) {
  std::string out = "[";
  for (size_t i = 0; i < options.size(); ++i) {
    if (i > 0) out += ' ';
    out += options[i];
  }
  return out + "]";
}

bool OutsideOptions(const Key* rules, const std::string& text) {
  // Without rules or with an empty option list, any text is accepted.
  return rules != nullptr && !rules->options.empty() &&
         std::find(rules->options.begin(), rules->options.end(), text) == rules->options.end();
}

// A section whose absence is an error by itself: it holds, at any depth, a key that must be
// written.
bool HoldsRequired(const Section& section) {
  return std::any_of(section.fields.begin(), section.fields.end(), [](const Field& field) {
    // A nested section is judged by the keys inside it, not by its own presence rule. Paired keys
    // do not count, as both may be left out.
    if (field.kind == Kind::kSection) return HoldsRequired(*field.section);
    return field.key.presence == Presence::kRequired;
  });
}

// Stores what a parser of text gave, or gives its error.
template <typename T>
Error StoreParsed(Result<T> parsed, void* member) {
  // The member is written only on success. T must be exactly the member's type, because the cast
  // from void* cannot be checked.
  if (!parsed.ok()) return parsed.error();
  *static_cast<T*>(member) = parsed.value();
  return {};
}

// Stores a scalar given as text: a default, or a number from the file.
Error StoreText(Kind kind, const std::string& text, void* member) {
  switch (kind) {
    case Kind::kString:
      *static_cast<std::string*>(member) = text;
      return {};
    case Kind::kBool: {
      // Only defaults arrive here as bool text, since AssignScalar stores a bool from the file
      // directly. Case is ignored, so "TRUE" and "1" both mean true.
      const std::string lower = ToLowerAscii(text);
      if (lower != "true" && lower != "1" && lower != "false" && lower != "0") {
        return Error::New(Quote(text) + " is not a boolean");
      }
      *static_cast<bool*>(member) = lower == "true" || lower == "1";
      return {};
    }
    case Kind::kInteger:
      return StoreParsed(ParseInt(text), member);
    case Kind::kUint32: {
      auto n = ParseInt(text);
      if (!n.ok()) return n.error();
      // Parsed as a signed 64-bit number first, so that -1 and 4294967296 are refused here instead
      // of wrapping in the cast; 4294967295 still fits.
      if (n.value() < 0 || n.value() > int64_t{UINT32_MAX}) {
        return Error::New("parsing \"" + std::to_string(n.value()) +
                          "\" as uint32: value out of range");
      }
      *static_cast<uint32_t*>(member) = static_cast<uint32_t>(n.value());
      return {};
    }
    case Kind::kFloat:
      return StoreParsed(ParseFloat(text), member);
    case Kind::kDuration:
      return StoreParsed(ParseDuration(text), member);
    default:
      return Error::New("a list, map or section has no default");
  }
}

// Converts a scalar value; `rules` holds the key's options and range, or is null for an element
// of a list.
Error AssignScalar(Kind kind, const Key* rules, const Value& value, void* member,
                   const std::string& path) {
  switch (kind) {
    case Kind::kString:
      // Strings are not made from numbers: an unquoted 123 for a string key is an error.
      if (value.Is(Value::Kind::kNumber)) return MismatchExpect(path, "string");
      if (!value.Is(Value::Kind::kString)) return Mismatch(path);
      if (OutsideOptions(rules, value.text)) {
        return Error::New("error: value " + Quote(value.text) + " is not defined in options \"" +
                          OptionList(rules->options) + "\"");
      }
      return StoreText(kind, value.text, member);
    case Kind::kBool:
      if (value.Is(Value::Kind::kNumber)) return MismatchExpect(path, "bool");
      if (!value.Is(Value::Kind::kBool)) return Mismatch(path);
      *static_cast<bool*>(member) = value.boolean;
      return {};
    case Kind::kDuration:
      // Text needs a unit, whereas a plain number counts nanoseconds: the number 1500 is 1500ns,
      // but the string "1500" is refused by ParseDuration.
      if (value.Is(Value::Kind::kString)) return StoreText(kind, value.text, member);
      if (value.Is(Value::Kind::kNumber)) {
        auto n = ParseInt(value.text);
        if (!n.ok()) return n.error();
        *static_cast<std::chrono::nanoseconds*>(member) = std::chrono::nanoseconds(n.value());
        return {};
      }
      return Mismatch(path);
    default:
      break;
  }
  // The numeric kinds remain, and they take only numbers; a quoted "8080" is a mismatch.
  if (!value.Is(Value::Kind::kNumber)) return Mismatch(path);
  // Integers are compared as floating-point numbers too. Both bounds belong to the range: with 1
  // to 10, the value 10 passes and 11 does not.
  if (rules != nullptr && rules->range) {
    auto f = ParseFloat(value.text);
    if (!f.ok()) return f.error();
    if (f.value() < rules->range->first || f.value() > rules->range->second) {
      return Error::New("wrong number range setting");
    }
  }
  // Options are matched by text and not by numeric value, so an option 10 does not admit a value
  // whose text is 10.0.
  if (OutsideOptions(rules, value.text)) {
    return Error::New("error: value \"" + value.text + "\" is not defined in options \"" +
                      OptionList(rules->options) + "\"");
  }
  return StoreText(kind, value.text, member);
}

// Declared ahead because AssignList and Assign call it, while it reaches them again through
// FillField.
Error FillSection(const Section& section, const Value& mapping, void* record,
                  const std::string& path);

// The value of a list or map key. A string or a number is read as JSON text, whose top level must
// then be of the wanted kind; an empty string (what a YAML key without a value becomes) holds an
// empty one. Any other kind than the wanted one is a mismatch.
Result<Value> Container(const Value& value, Value::Kind wanted, const std::string& path) {
  if (value.Is(wanted)) return value;
  if (!value.Is(Value::Kind::kString) && !value.Is(Value::Kind::kNumber)) return Mismatch(path);
  // Handled before the parser, as an empty text is not a JSON document.
  if (value.text.empty()) {
    Value empty;
    empty.kind = wanted;
    return empty;
  }
  // This lets a string such as ["a","b"] fill a list key; a text like a,b is not JSON and ends
  // with the parser's error.
  auto parsed = ReadJson(value.text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed.value().Is(wanted)) {
    return Error::New(Quote(value.text) + " is " + KindName(parsed.value().kind) +
                      (wanted == Value::Kind::kSequence ? ", not a list" : ", not a map"));
  }
  return parsed;
}

Error AssignMap(const Value& value, void* member, const std::string& path) {
  auto source = Container(value, Value::Kind::kMapping, path);
  if (!source.ok()) return source.error();
  auto& map = *static_cast<StringMap*>(member);
  // Cleared only once the source is known to be a mapping, so entries already in the member are
  // replaced and not merged.
  map.clear();
  for (const auto& [key, entry] : source.value().members) {
    // A bool, list or nested mapping is refused, and entries stored before it remain in the map.
    if (!entry.Is(Value::Kind::kString) && !entry.Is(Value::Kind::kNumber) &&
        !entry.Is(Value::Kind::kNull)) {
      return Error::New("type mismatch");
    }
    // Keys are kept as written and compared with case, unlike declared keys; of two equal keys the
    // later entry wins.
    map[key] = entry.text;
  }
  return {};
}

Error AssignList(const Field& field, const Value& value, void* member, const std::string& path) {
  auto source = Container(value, Value::Kind::kSequence, path);
  if (!source.ok()) return source.error();
  const std::vector<Value>& items = source.value().items;
  // all_of is also true for an empty list, which is why the test below asks for emptiness
  // separately.
  const bool all_null = std::all_of(items.begin(), items.end(),
                                    [](const Value& item) { return item.Is(Value::Kind::kNull); });
  // A list of nothing but nulls leaves the member as it was; an empty list empties it.
  if (!items.empty() && all_null) return {};
  field.clear(member);
  for (size_t i = 0; i < items.size(); ++i) {
    const Value& item = items[i];
    // Nulls add no element, but the path still uses the position in the source: in [1, null, "x"]
    // the third item is reported as index 2 although it would be stored second.
    if (item.Is(Value::Kind::kNull)) continue;
    // The element is added before its value is converted, so a failure leaves it in the list.
    void* element = field.append(member);
    const std::string element_path = path + "[" + std::to_string(i) + "]";
    Error error;
    if (field.element != Kind::kSection) {
      error = AssignScalar(field.element, nullptr, item, element, element_path);
    } else if (!item.Is(Value::Kind::kMapping)) {
      error = Error::New("type mismatch");
    } else {
      error = FillSection(*field.section, item, element, element_path);
    }
    if (error) return error;
  }
  return {};
}

// Expects a value that is not null, which FillField has already dealt with. Only the scalar branch
// passes the key on, for its options and range.
Error Assign(const Field& field, const Value& value, void* member, const std::string& path) {
  switch (field.kind) {
    case Kind::kSection:
      if (value.Is(Value::Kind::kNumber)) return MismatchExpect(path, "section");
      if (!value.Is(Value::Kind::kMapping)) return Mismatch(path);
      return FillSection(*field.section, value, member, path);
    case Kind::kList:
      return AssignList(field, value, member, path);
    case Kind::kMap:
      return AssignMap(value, member, path);
    default:
      return AssignScalar(field.kind, &field.key, value, member, path);
  }
}

Error FillAbsent(const Field& field, Presence presence, void* member, const std::string& path) {
  // The presence comes as a parameter because FillField has already resolved a paired key to
  // required or optional. A default goes straight to StoreText, without the option and range
  // checks.
  if (presence == Presence::kDefault) return StoreText(field.kind, field.key.default_text, member);
  // The member keeps whatever value the record had before.
  if (presence == Presence::kOptional) return {};
  switch (field.kind) {
    case Kind::kSection:
      if (HoldsRequired(*field.section)) return Error::New(Quote(path) + " is not set");
      // Filling from an empty mapping gives the section's keys their defaults: a port with default
      // 8080 is set even though the section is not written.
      return FillSection(*field.section, Value::Mapping(), member, path);
    case Kind::kMap:
      // An absent map is not an error here; it ends up empty, while an absent list or scalar
      // fails.
      static_cast<StringMap*>(member)->clear();
      return {};
    case Kind::kList:
      return Mismatch(path);
    default:
      return NotSet(path);
  }
}

Error FillField(const Field& field, const Value& mapping, void* record, const std::string& parent) {
  const Key& key = field.key;
  // The lower-casing affects only the reported path; the lookup uses the declared name.
  const std::string path = Join(parent, key.LowerCaseInPath() ? ToLowerAscii(key.name) : key.name);
  const Value* value = Find(mapping, key.name);
  Presence presence = key.presence;
  if (presence == Presence::kPaired) {
    // A key written with a null value counts as present here.
    const bool partner_present = Find(mapping, key.partner) != nullptr;
    if (partner_present != (value != nullptr)) {
      return Error::New("values for " + Quote(ToLowerAscii(key.partner)) + " and " +
                        Quote(ToLowerAscii(key.name)) + " should be both provided or both not in " +
                        Quote(parent));
    }
    // With both present each is required, so a null in either is refused below; with both absent
    // neither member is touched.
    presence = partner_present ? Presence::kRequired : Presence::kOptional;
  }
  void* member = field.member(record);
  if (value == nullptr) return FillAbsent(field, presence, member, path);
  if (value->Is(Value::Kind::kNull)) {
    // Only an optional key may be null. A key with a default fails as well, because the default
    // stands in for a missing key and not for a null one.
    if (presence == Presence::kOptional) return {};
    return Error::New("field " + Quote(path) + " mustn't be nil");
  }
  return Assign(field, *value, member, path);
}

Error FillSection(const Section& section, const Value& mapping, void* record,
                  const std::string& path) {
  // The loop follows the declaration and not the file, so keys in the mapping that match no field
  // pass without an error.
  for (const Field& field : section.fields) {
    // An Error tests true when it holds a failure; fields after the failing one are not visited.
    if (Error error = FillField(field, mapping, record, path)) return error;
  }
  return {};
}

}  // namespace

Error Fill(const Value& mapping, void* record, const Section& section) {
  // The empty path marks the top level for Join.
  return FillSection(section, mapping, record, "");
}

}  // namespace framework::config::detail
