/*
 * Turns reply bytes of the remote log service into the responses of action.Action, and builds the
 * document a lookup sends. A body goes through ParseReplyObject first, which lets nothing but a
 * JSON object pass; AddReply and UpdateReply then read that object directly, while a lookup goes
 * on through LookupData to reach `data` and through LookupResponse to map its rows. Single members
 * are read through Member, which makes an absent member and a null one look alike. Rows are mapped
 * by the table kFields, with problems collected rather than stopping at the first. ValueText and
 * TypeName put reply values into words for output and error texts.
 */
#include "cmd/action/rpc/internal/logic/remotewire.h"

#include <grpcpp/support/status_code_enum.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

#include "common/constants/errors.h"
#include "framework/core/json_string.h"

namespace logic {
namespace {

using nlohmann::json;

constexpr constants::ErrorCode kEmptyResultCode{201};
constexpr const char* kEmptyResultMessage = "查询结果为空";
// The lookup asks for everything since the remote service began keeping entries.
constexpr const char* kQueryFrom = "2023-12-20 00:00:00";
// Rendering stops here so that a reply nested a million levels deep cannot exhaust the stack.
constexpr int kMaxRenderDepth = 64;

// The result refers either into `object` or to one shared null, so callers need no end() check,
// but `object` must outlive it. The static is initialised once even when threads race to it.
const json& Member(const json& object, const char* name) {
  static const json kAbsent;
  auto it = object.find(name);
  return it == object.end() ? kAbsent : *it;
}

// Saturates outside the range of T; the fraction is dropped toward zero.
template <typename T>
T Truncate(double value) {
  // NaN compares false with both bounds below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  // The minimum is a negative power of two and so exact as a double. For int32_t, -1e300 gives
  // -2147483648.
  if (value <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  // The maximum of a 64-bit type is not a double: rounded up it is the first value out of range.
  if (value >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  // Both bounds are excluded by now, so the cast is defined: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<T>(value);
}

// Integers go through double as well, so a code beyond 2^53 can lose its low digits. A code sent
// as the string "200" reads as 0.
int64_t CodeOf(const json& reply) {
  const json& code = Member(reply, "code");
  return code.is_number() ? Truncate<int64_t>(code.get<double>()) : 0;
}

std::string MsgOf(const json& reply) {
  const json& msg = Member(reply, "msg");
  return msg.is_string() ? msg.get<std::string>() : std::string();
}

// Builds an error value; nothing is thrown, and the caller returns it like any other failure.
framework::Error Panic(const std::string& what, const json& value) {
  return framework::Error::WithCode(
      grpc::StatusCode::INTERNAL, "panic: " + what + " is " + TypeName(value) + ", not an object");
}

// Takes the shortest digits from to_chars and lays them out again by exponent, since the switch
// between plain and scientific form is decided here and not by the library.
std::string NumberText(double value) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, ec == std::errc() ? end : buffer);
  // "inf" and "nan" hold no 'e' to split at, so they leave before the search.
  if (!std::isfinite(value)) return scientific;
  // "-d.ddde+XX": the shortest digits that read back, and the decimal exponent.
  const size_t e = scientific.find('e');
  std::string sign = scientific[0] == '-' ? "-" : "";
  std::string digits;
  for (size_t i = sign.size(); i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  // stoi takes the sign and the leading zero: "+06" gives 6 and "-05" gives -5.
  const int exponent = std::stoi(scientific.substr(e + 1));
  // Exponents -4 to 5 are written plainly: 123456 has exponent 5 and stays, 1000000 has 6 and
  // becomes 1e+06.
  if (exponent < -4 || exponent >= 6) {
    std::string text = sign + digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    text += exponent < 0 ? "e-" : "e+";
    // The exponent has at least two digits: 1.234e-05, but 1e+100.
    if (magnitude < 10) text += "0";
    return text + std::to_string(magnitude);
  }
  // 0.0001 has the digits "1" and exponent -4, so three zeros go between the point and the 1.
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  const size_t whole = static_cast<size_t>(exponent) + 1;
  // 200 has the digits "2" and three whole places, so two zeros are added. Zero itself arrives as
  // "0e+00" and comes out as "0".
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  // 200.5 has the digits "2005" and three whole places, giving "200", the point and "5".
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

// `depth` counts the containers around `value`, and the whole recursion appends to the one string
// `out`.
void AppendValue(const json& value, int depth, std::string& out) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "<nil>";
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::string:
      // Strings go out without quotes or escapes, so the text "200" and the number 200 look the
      // same here.
      out += value.get_ref<const std::string&>();
      return;
    case json::value_t::object: {
      // The outermost container has depth 0, so 64 levels are opened and the 65th is replaced by
      // the short form, even if it is empty.
      if (depth >= kMaxRenderDepth) {
        out += "map[...]";
        return;
      }
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendValue(member, depth + 1, out);
      }
      out += ']';
      return;
    }
    case json::value_t::array: {
      if (depth >= kMaxRenderDepth) {
        out += "[...]";
        return;
      }
      out += '[';
      bool first = true;
      for (const json& element : value) {
        if (!first) out += ' ';
        first = false;
        AppendValue(element, depth + 1, out);
      }
      out += ']';
      return;
    }
    default:
      out += NumberText(value.get<double>());
      return;
  }
}

// ASCII letters ignoring case, and the two other characters that fold to one: the long s
// (U+017F) and the Kelvin sign (U+212A). Gives the length of `name`'s character at `at` that
// matches `letter`, or 0.
size_t FoldedMatch(std::string_view name, size_t at, char letter) {
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[at])));
  if (c == lower) return 1;
  // substr stops at the end of `name`, so a sequence cut short compares unequal instead of reading
  // past the end.
  if (lower == 's' && name.substr(at, 2) == "\xC5\xBF") return 2;
  if (lower == 'k' && name.substr(at, 3) == "\xE2\x84\xAA") return 3;
  return 0;
}

// Steps through `field` one letter at a time and through `name` by the bytes each match took, so
// the lengths may differ: "ſubjectid" is 10 bytes and equals the 9 letters of "SubjectId".
bool EqualIgnoringCase(std::string_view name, std::string_view field) {
  size_t at = 0;
  for (char letter : field) {
    // FoldedMatch indexes `name` at this position, so it must lie inside.
    if (at >= name.size()) return false;
    const size_t length = FoldedMatch(name, at, letter);
    if (length == 0) return false;
    at += length;
  }
  // Bytes left over mean a longer name: "Ipx" is not "Ip".
  return at == name.size();
}

// Pairs a field's name, used both for matching and in error texts, with the accessor that gives
// its string to write to.
struct Field {
  const char* name;
  std::string* (action::ActionModel::*text)();
};

// A row member matching no name here is ignored without a problem, so a new string field of
// ActionModel needs an entry to be filled.
constexpr Field kFields[] = {
    {"Id", &action::ActionModel::mutable_id},
    {"SubjectId", &action::ActionModel::mutable_subjectid},
    {"SubjectName", &action::ActionModel::mutable_subjectname},
    {"SubjectDescription", &action::ActionModel::mutable_subjectdescription},
    {"SubjectType", &action::ActionModel::mutable_subjecttype},
    {"Ip", &action::ActionModel::mutable_ip},
    {"SubjectAction", &action::ActionModel::mutable_subjectaction},
    {"ObjectId", &action::ActionModel::mutable_objectid},
    {"ObjectName", &action::ActionModel::mutable_objectname},
    {"ObjectDescription", &action::ActionModel::mutable_objectdescription},
    {"RequestUrl", &action::ActionModel::mutable_requesturl},
    {"ExecuteDate", &action::ActionModel::mutable_executedate},
    {"Data", &action::ActionModel::mutable_data},
};

// The member that fills `field`: the one of that exact name, else the first (in byte order)
// equal to it ignoring case; null when none is.
const json& MemberFor(const json& row, const char* field) {
  // The exact name wins even when its value is null: {"Ip":null,"ip":"x"} leaves the field empty.
  auto exact = row.find(field);
  if (exact != row.end()) return *exact;
  // Keys are iterated in byte order, where capitals come first, so "SUBJECTID" is taken before
  // "subjectid".
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (EqualIgnoringCase(it.key(), field)) return *it;
  }
  return Member(row, field);
}

// Fills `entry` from element `index` of `rows`, adding a line to `problems` per failure.
void MapRow(const json& row, size_t index, action::ActionModel& entry,
            std::vector<std::string>& problems) {
  const std::string name = "[" + std::to_string(index) + "]";
  // A null row is no problem; its entry stays empty but still counts in the list.
  if (row.is_null()) return;
  if (!row.is_object()) {
    problems.push_back("'" + name + "' expected a map, got '" + TypeName(row) + "'");
    return;
  }
  // The loop goes on after a bad member, so one reply reports all of its bad fields at once.
  for (const Field& field : kFields) {
    const json& value = MemberFor(row, field.name);
    if (value.is_string()) {
      *(entry.*field.text)() = value.get<std::string>();
    } else if (!value.is_null()) {
      problems.push_back("'" + name + "." + field.name +
                         "' expected type 'string', got unconvertible type '" + TypeName(value) +
                         "'");
    }
  }
}

}  // namespace

std::string QueryDocument(const std::string& ip, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the caller's struct, whereas localtime would share one buffer between
  // threads.
  localtime_r(&seconds, &local);
  char to[64];
  std::strftime(to, sizeof to, "%Y-%m-%d %H:%M:%S", &local);

  // Members in byte order of their names, as the document wants them.
  std::string document = R"({"query":{"from":)";
  framework::AppendJsonString(document, kQueryFrom);
  document += R"(,"isBatchQuery":false,"queryConditions":[{"fieldName":"Ip","fieldValue":)";
  // The address is the caller's text, so it must be escaped to stay inside its JSON string.
  framework::AppendJsonString(document, ip);
  document += R"(,"operator":"equal"}],"to":)";
  framework::AppendJsonString(document, to);
  document += "}}";
  return document;
}

framework::Result<json> ParseReplyObject(std::string_view body) {
  json reply;
  try {
    // Text members are copied into response fields, which must be UTF-8.
    reply = json::parse(framework::ToValidUtf8(body));
  } catch (const json::exception& e) {
    // The library's own "[json.exception.parse_error.101] " tag says nothing to a caller.
    std::string what = e.what();
    // rfind from position 0 tests just the start of the text. The cut takes the tag with its "] ",
    // leaving "parse error at ...".
    if (size_t tag = what.find("] "); what.rfind("[json.", 0) == 0 && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    return framework::Error::New("the remote log service's reply is not JSON: " + what);
  }
  if (!reply.is_object()) return Panic("the remote log service's reply", reply);
  return reply;
}

action::AddActionLogResponse AddReply(const json& reply) {
  action::AddActionLogResponse response;
  response.set_code(CodeOf(reply));
  response.set_msg(MsgOf(reply));
  const json& data = Member(reply, "data");
  // Success follows `data` and not `code`. The type test must come first, since get<bool> throws
  // on any other type.
  response.set_success(data.is_boolean() && data.get<bool>());
  return response;
}

action::UpdateActionLogResponse UpdateReply(const json& reply) {
  action::UpdateActionLogResponse response;
  response.set_code(CodeOf(reply));
  response.set_msg(MsgOf(reply));
  // Compares the code already truncated, so a reply with 200.9 counts as a success too.
  response.set_success(response.code() == 200);
  return response;
}

// The pointer refers into `reply`, which the caller must keep alive while using it.
framework::Result<const json*> LookupData(const json& reply) {
  const json& data = Member(reply, "data");
  // Tested before the object check, which null would fail as well: null is an empty result, while
  // an empty array is an Internal error.
  if (data.is_null()) {
    return constants::ToFrameworkError(constants::Error{kEmptyResultCode, kEmptyResultMessage});
  }
  if (!data.is_object()) return Panic("the `data` member of the remote log service's reply", data);
  return &data;
}

framework::Result<action::GetActionLogByIpResponse> LookupResponse(const json& data) {
  action::GetActionLogByIpResponse response;
  const json& total = Member(data, "total");
  if (total.is_number()) response.set_total(Truncate<int32_t>(total.get<double>()));
  const json& rows = Member(data, "rows");
  // Without an array of rows nothing is padded: a total of 4 is reported with no entries.
  if (!rows.is_array()) return response;

  const auto row_count = static_cast<int64_t>(rows.size());
  // Refused before Reserve and Add, so an oversized reply costs no entries.
  if (row_count > kMaxRows) {
    return framework::Error::New("the lookup reply holds " + std::to_string(row_count) +
                                 " rows, more than " + std::to_string(kMaxRows));
  }
  // Total 3 with one row makes 3 entries; total 2147483647 with one row makes 10001. The sum is
  // taken in 64 bits.
  const int64_t padding = std::min<int64_t>(response.total(), row_count + kMaxPadding);
  auto& entries = *response.mutable_data();
  // A negative total makes `padding` negative, and the larger of the two keeps the size at zero or
  // above.
  entries.Reserve(static_cast<int>(std::max(padding, row_count)));
  for (int64_t i = 0; i < padding; ++i) entries.Add();
  std::vector<std::string> problems;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The first rows fill the entries made above; rows beyond `total` get new ones.
    action::ActionModel& entry =
        i < static_cast<size_t>(entries.size()) ? entries[static_cast<int>(i)] : *entries.Add();
    MapRow(rows[i], i, entry, problems);
  }
  if (problems.empty()) return response;

  // Sorted as plain text, so a problem of row 10 comes before one of row 2.
  std::sort(problems.begin(), problems.end());
  std::string lines;
  for (const std::string& problem : problems) {
    if (!lines.empty()) lines += '\n';
    lines += "* " + problem;
  }
  return framework::Error::New(std::to_string(problems.size()) + " error(s) decoding:\n\n" + lines);
}

std::string ValueText(const json& value) {
  std::string text;
  AppendValue(value, 0, text);
  return text;
}

// Integers and fractions are both "float64", in line with numbers being read as doubles.
std::string TypeName(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "<nil>";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    default:
      return "float64";
  }
}

}  // namespace logic
