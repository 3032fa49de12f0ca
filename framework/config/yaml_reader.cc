#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "framework/config/readers.h"
#include "framework/config/text.h"

namespace framework::config {
namespace {

constexpr char kStrTag[] = "tag:yaml.org,2002:str";
constexpr char kNullTag[] = "tag:yaml.org,2002:null";
constexpr char kMergeTag[] = "tag:yaml.org,2002:merge";

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const auto word : words) {
    if (text == word) return true;
  }
  return false;
}

bool InClass(char c, int base) {
  if (c == '_') return true;
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c < static_cast<char>('0' + base);
}

bool AllInClass(std::string_view digits, int base) {
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (!InClass(c, base)) return false;
  }
  return true;
}

std::string WithoutUnderscores(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// An integer magnitude that stays exact while it fits in 64 bits and is approximated beyond.
class Magnitude {
 public:
  void Push(uint64_t base, uint64_t digit) {
    approx_ = approx_ * static_cast<double>(base) + static_cast<double>(digit);
    if (!fits_) return;
    if (exact_ > (UINT64_MAX - digit) / base) {
      fits_ = false;
      return;
    }
    exact_ = exact_ * base + digit;
  }
  double Approx() const { return approx_; }

  // The decimal text of the signed value.
  Result<std::string> Text(bool negative) const {
    if (!fits_) return FormatFloat(negative ? -approx_ : approx_);
    std::string text = std::to_string(exact_);
    if (negative && exact_ != 0) text.insert(text.begin(), '-');
    return text;
  }

 private:
  uint64_t exact_ = 0;
  double approx_ = 0;
  bool fits_ = true;
};

Magnitude ReadDigits(std::string_view digits, int base) {
  Magnitude m;
  for (const char c : digits) {
    if (c != '_') m.Push(static_cast<uint64_t>(base), static_cast<uint64_t>(DigitValue(c)));
  }
  return m;
}

// Base 60 parts after the first: one or more ":" followed by one or two digits, the first 0-5.
bool IsSexagesimalTail(std::string_view tail) {
  if (tail.empty()) return false;
  while (!tail.empty()) {
    if (tail[0] != ':') return false;
    tail.remove_prefix(1);
    size_t n = 0;
    while (n < tail.size() && n < 3 && std::isdigit(static_cast<unsigned char>(tail[n]))) ++n;
    if (n == 0 || n > 2 || (n == 2 && tail[0] > '5')) return false;
    tail.remove_prefix(n);
  }
  return true;
}

// [0-9][0-9_]*(:[0-5]?[0-9])+ read as a base 60 magnitude; nullopt when the text is not that form.
// (The integer form also wants a first digit other than 0; its caller has checked that.)
std::optional<Magnitude> ReadSexagesimal(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, colon);
  if (!AllInClass(head, 10) || !std::isdigit(static_cast<unsigned char>(head[0]))) {
    return std::nullopt;
  }
  if (!IsSexagesimalTail(text.substr(colon))) return std::nullopt;
  // The head is the leading base 60 digit, however large; each later part is one more digit.
  Magnitude total = ReadDigits(head, 10);
  size_t pos = colon;
  while (pos < text.size()) {
    const size_t next = text.find(':', pos + 1);
    const std::string_view part = text.substr(pos + 1, next - pos - 1);
    total.Push(60, static_cast<uint64_t>(std::stoi(std::string(part))));
    pos = next == std::string_view::npos ? text.size() : next;
  }
  return total;
}

// The YAML 1.1 integer forms; nullopt when the text is none of them.
std::optional<Result<std::string>> ResolveInteger(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (body == "0") return Result<std::string>(std::string("0"));
  if (body.size() > 2 && body[0] == '0') {
    const char prefix = body[1];
    const std::string_view digits = body.substr(2);
    if (prefix == 'b' && AllInClass(digits, 2)) return ReadDigits(digits, 2).Text(negative);
    if (prefix == 'x' && AllInClass(digits, 16)) return ReadDigits(digits, 16).Text(negative);
    if (prefix == 'o' && AllInClass(digits, 8)) return ReadDigits(digits, 8).Text(negative);
  }
  if (body[0] == '0') {
    if (AllInClass(body.substr(1), 8)) return ReadDigits(body.substr(1), 8).Text(negative);
    return std::nullopt;
  }
  if (AllInClass(body, 10) && body[0] != '_') {
    // Decimal digits keep their exact text, however long.
    return Result<std::string>((negative ? "-" : "") + WithoutUnderscores(body));
  }
  if (body[0] != '_') {
    if (auto m = ReadSexagesimal(body)) return m->Text(negative);
  }
  return std::nullopt;
}

// ([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)? with at least one digit before the exponent.
bool IsDecimalFloatForm(std::string_view body) {
  size_t i = 0;
  size_t digits = 0;
  if (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) {
    while (i < body.size() &&
           (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '_')) {
      if (body[i] != '_') ++digits;
      ++i;
    }
  }
  if (i >= body.size() || body[i] != '.') return false;
  ++i;
  while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '_')) {
    if (body[i] != '_') ++digits;
    ++i;
  }
  if (digits == 0) return false;
  if (i == body.size()) return true;
  if (body[i] != 'e' && body[i] != 'E') return false;
  ++i;
  if (i >= body.size() || (body[i] != '+' && body[i] != '-')) return false;
  ++i;
  if (i == body.size()) return false;
  for (; i < body.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(body[i]))) return false;
  }
  return true;
}

// The YAML 1.1 float forms; nullopt when the text is none of them.
std::optional<Result<std::string>> ResolveFloat(std::string_view text) {
  if (IsOneOf(text, {".nan", ".NaN", ".NAN"})) return FormatFloat(std::nan(""));
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (IsOneOf(body, {".inf", ".Inf", ".INF"})) {
    return FormatFloat(negative ? -HUGE_VAL : HUGE_VAL);
  }
  if (IsDecimalFloatForm(body)) {
    const auto parsed = ParseFloat(WithoutUnderscores(body));
    // The form is valid, so the only failure left is a value beyond the range of a double.
    const double magnitude = parsed.ok() ? parsed.value() : HUGE_VAL;
    return FormatFloat(negative ? -magnitude : magnitude);
  }
  // Base 60 with a fraction: [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  const size_t dot = body.find('.');
  if (dot == std::string_view::npos || body.empty() || body[0] == '_') return std::nullopt;
  const std::string_view fraction = body.substr(dot + 1);
  for (const char c : fraction) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '_') return std::nullopt;
  }
  const auto whole = ReadSexagesimal(body.substr(0, dot));
  if (!whole) return std::nullopt;
  const auto part = ParseFloat("0." + WithoutUnderscores(fraction));
  const double value = whole->Approx() + (part.ok() ? part.value() : 0);
  return FormatFloat(negative ? -value : value);
}

Result<Value> ResolvePlain(const std::string& text) {
  if (IsOneOf(text, {"", "~", "null", "Null", "NULL"})) return Value::String("");
  if (IsOneOf(text, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) {
    return Value::Bool(true);
  }
  if (IsOneOf(text, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) {
    return Value::Bool(false);
  }
  auto number = ResolveInteger(text);
  if (!number) number = ResolveFloat(text);
  if (!number) return Value::String(text);
  // Only an infinity or NaN fails: the tree holds numbers in plain decimal form.
  if (!number->ok()) return Error::New(Quote(text) + " is not a finite number");
  return Value::Number(std::move(*number).value());
}

std::string KeyText(const Value& key) {
  switch (key.kind) {
    case Value::Kind::kString:
    case Value::Kind::kNumber:
      return key.text;
    case Value::Kind::kBool:
      return key.boolean ? "true" : "false";
    default:
      return ToJson(key);
  }
}

// The merge key: a plain (or merge-tagged) "<<"; a quoted "<<" is an ordinary key.
bool IsMergeKey(const YAML::Node& key) {
  return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == kMergeTag);
}

// Adds the members of the mappings named by merge keys, given in order of precedence, to `out`.
// A merged member whose key `out` or an earlier mapping holds is left out. The others go in front
// of `out`'s own members, those of later mappings first: lookups take the last member whose key
// matches, so own keys win over merged ones and earlier mappings over later ones also where keys
// differ only in case.
void Merge(Value& out, const std::vector<Value>& sources) {
  std::set<std::string> present;
  for (const Member& member : out.members) present.insert(member.key);
  std::vector<std::vector<Member>> groups;
  for (const Value& source : sources) {
    std::vector<Member>& group = groups.emplace_back();
    for (const Member& member : source.members) {
      if (present.count(member.key) == 0) group.push_back(member);
    }
    for (const Member& member : source.members) present.insert(member.key);
  }
  std::vector<Member> members;
  for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
    members.insert(members.end(), group->begin(), group->end());
  }
  members.insert(members.end(), out.members.begin(), out.members.end());
  out.members = std::move(members);
}

// Builds the normalised tree; counts values so that alias expansion stays bounded.
class YamlTreeBuilder {
 public:
  Result<Value> Build(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) {
      return Error::New("the YAML text nests deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    if (++values_ > kMaxYamlValues) {
      return Error::New("the YAML text holds more than " + std::to_string(kMaxYamlValues) +
                        " values once aliases are expanded");
    }
    switch (node.Type()) {
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        if (tag == "!" || tag == kStrTag) return Value::String(node.Scalar());
        if (tag == kNullTag) return Value::String("");
        return ResolvePlain(node.Scalar());
      }
      case YAML::NodeType::Sequence: {
        Value out = Value::Sequence();
        for (const auto& child : node) {
          auto item = Build(child, depth + 1);
          if (!item.ok()) return item.error();
          out.items.push_back(std::move(item).value());
        }
        return out;
      }
      case YAML::NodeType::Map: {
        Value out = Value::Mapping();
        std::vector<Value> merged;
        for (auto it = node.begin(); it != node.end(); ++it) {
          if (IsMergeKey(it->first)) {
            if (Error error = BuildMerged(it->first, it->second, depth + 1, merged)) return error;
            continue;
          }
          auto key = Build(it->first, depth + 1);
          if (!key.ok()) return key.error();
          auto value = Build(it->second, depth + 1);
          if (!value.ok()) return value.error();
          out.members.emplace_back(KeyText(key.value()), std::move(value).value());
        }
        if (!merged.empty()) Merge(out, merged);
        return out;
      }
      default:
        return Value::String("");
    }
  }

 private:
  // Appends the mappings that the merge key `key` names: its value is one mapping or a sequence
  // of mappings, in order of precedence.
  Error BuildMerged(const YAML::Node& key, const YAML::Node& value, int depth,
                    std::vector<Value>& merged) {
    const bool one = value.IsMap();
    if (!one && !value.IsSequence()) return MergeMismatch(key);
    for (const YAML::Node& source : one ? std::vector<YAML::Node>{value}
                                        : std::vector<YAML::Node>(value.begin(), value.end())) {
      if (!source.IsMap()) return MergeMismatch(key);
      auto built = Build(source, depth);
      if (!built.ok()) return built.error();
      merged.push_back(std::move(built).value());
    }
    return {};
  }

  static Error MergeMismatch(const YAML::Node& key) {
    return Error::New("yaml: line " + std::to_string(key.Mark().line + 1) +
                      ": the merge key << takes a mapping or a sequence of mappings");
  }

  size_t values_ = 0;
};

}  // namespace

Result<Value> ReadYaml(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    return YamlTreeBuilder().Build(root, 0);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace framework::config
