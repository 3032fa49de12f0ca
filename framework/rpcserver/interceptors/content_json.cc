#include "framework/rpcserver/interceptors/content_json.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "framework/core/json_string.h"

namespace framework::rpcserver::interceptors {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kDigits[(n >> shift) & 63]);
  }
  if (i < bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint8_t(bytes[i + 1]) << 8;
    out.push_back(kDigits[(n >> 18) & 63]);
    out.push_back(kDigits[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

template <typename T>
void AppendNumber(std::string& out, T value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

class Encoder {
 public:
  Error Object(const Message& message) {
    const Reflection& reflection = *message.GetReflection();
    const auto& descriptor = *message.GetDescriptor();
    out_.push_back('{');
    bool first = true;
    for (int i = 0; i < descriptor.field_count(); ++i) {
      const FieldDescriptor& field = *descriptor.field(i);
      if (IsZero(message, reflection, field)) continue;
      if (!first) out_.push_back(',');
      first = false;
      AppendJsonString(out_, field.name());
      out_.push_back(':');
      Error error = field.is_map()        ? Map(message, reflection, field)
                    : field.is_repeated() ? List(message, reflection, field)
                                          : Value(message, reflection, field, -1);
      if (error) return error;
    }
    out_.push_back('}');
    return {};
  }

  std::string& Text() { return out_; }

 private:
  // Fields of proto3 without presence are set exactly when they hold no zero value.
  static bool IsZero(const Message& message, const Reflection& reflection,
                     const FieldDescriptor& field) {
    if (field.is_repeated()) return reflection.FieldSize(message, &field) == 0;
    return !reflection.HasField(message, &field);
  }

  Error List(const Message& message, const Reflection& reflection, const FieldDescriptor& field) {
    out_.push_back('[');
    for (int i = 0; i < reflection.FieldSize(message, &field); ++i) {
      if (i > 0) out_.push_back(',');
      if (Error error = Value(message, reflection, field, i)) return error;
    }
    out_.push_back(']');
    return {};
  }

  // A map is a repeated entry message of `key` and `value`; keys become member names, in the
  // order of their texts so that the same map always reads the same.
  Error Map(const Message& message, const Reflection& reflection, const FieldDescriptor& field) {
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < reflection.FieldSize(message, &field); ++i) {
      const Message& entry = reflection.GetRepeatedMessage(message, &field, i);
      const Reflection& entry_reflection = *entry.GetReflection();
      const FieldDescriptor& key = *entry.GetDescriptor()->map_key();
      Encoder key_text;
      Encoder value_text;
      if (Error error = key_text.Value(entry, entry_reflection, key, -1)) return error;
      if (Error error =
              value_text.Value(entry, entry_reflection, *entry.GetDescriptor()->map_value(), -1)) {
        return error;
      }
      std::string name;
      if (key.cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        name = std::move(key_text.Text());
      } else {
        AppendJsonString(name, key_text.Text());
      }
      members.emplace_back(std::move(name), std::move(value_text.Text()));
    }
    std::sort(members.begin(), members.end());
    out_.push_back('{');
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_.push_back(',');
      out_ += members[i].first;
      out_.push_back(':');
      out_ += members[i].second;
    }
    out_.push_back('}');
    return {};
  }

  // One value of `field`: the single one (index -1) or element `index` of a repeated field.
  Error Value(const Message& message, const Reflection& r, const FieldDescriptor& field,
              int index) {
    const bool one = index < 0;
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        AppendNumber(
            out_, one ? r.GetInt32(message, &field) : r.GetRepeatedInt32(message, &field, index));
        return {};
      case FieldDescriptor::CPPTYPE_INT64:
        AppendNumber(
            out_, one ? r.GetInt64(message, &field) : r.GetRepeatedInt64(message, &field, index));
        return {};
      case FieldDescriptor::CPPTYPE_UINT32:
        AppendNumber(
            out_, one ? r.GetUInt32(message, &field) : r.GetRepeatedUInt32(message, &field, index));
        return {};
      case FieldDescriptor::CPPTYPE_UINT64:
        AppendNumber(
            out_, one ? r.GetUInt64(message, &field) : r.GetRepeatedUInt64(message, &field, index));
        return {};
      case FieldDescriptor::CPPTYPE_DOUBLE:
        return Float(field, one ? r.GetDouble(message, &field)
                                : r.GetRepeatedDouble(message, &field, index));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return Float(
            field, one ? r.GetFloat(message, &field) : r.GetRepeatedFloat(message, &field, index));
      case FieldDescriptor::CPPTYPE_BOOL:
        out_ += (one ? r.GetBool(message, &field) : r.GetRepeatedBool(message, &field, index))
                    ? "true"
                    : "false";
        return {};
      case FieldDescriptor::CPPTYPE_ENUM:
        AppendNumber(out_, one ? r.GetEnumValue(message, &field)
                               : r.GetRepeatedEnumValue(message, &field, index));
        return {};
      case FieldDescriptor::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& text =
            one ? r.GetStringReference(message, &field, &scratch)
                : r.GetRepeatedStringReference(message, &field, index, &scratch);
        if (field.type() == FieldDescriptor::TYPE_BYTES) {
          AppendJsonString(out_, Base64(text));
        } else {
          AppendJsonString(out_, text);
        }
        return {};
      }
      case FieldDescriptor::CPPTYPE_MESSAGE:
        return Object(one ? r.GetMessage(message, &field)
                          : r.GetRepeatedMessage(message, &field, index));
    }
    return {};
  }

  template <typename T>
  Error Float(const FieldDescriptor& field, T value) {
    if (!std::isfinite(value)) {
      std::string what = std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
      return Error::New("cannot write the request as JSON: field \"" + field.name() + "\" holds " +
                        what + ", which is not a finite number");
    }
    AppendNumber(out_, value);
    return {};
  }

  std::string out_;
};

}  // namespace

Result<std::string> ContentJson(const Message& message) {
  Encoder encoder;
  if (Error error = encoder.Object(message)) return error;
  return std::move(encoder.Text());
}

}  // namespace framework::rpcserver::interceptors
