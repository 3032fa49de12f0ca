/*
 * Appends encoded values straight to one output string, in the order of the calls. Each value
 * method picks its form by protocol_: fixed-width big-endian integers for binary, variable-length
 * ones for compact. last_field_ works as a stack with one entry per open struct, so StructBegin
 * and StructEnd must pair up. Nothing checks that the values written match the announced types or
 * list sizes.
 */
#include "framework/telemetry/tracing/thrift.h"

#include <cstring>

namespace framework::telemetry {

namespace {

constexpr uint8_t kCompactTrue = 1;
constexpr uint8_t kCompactFalse = 2;

// Maps small negative numbers to small unsigned ones, which keeps their varints short: 0, -1, 1,
// -2 become 0, 1, 2, 3. The right shift gives all ones for a negative value and zero otherwise.
uint64_t ZigZag(int64_t value) {
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

}  // namespace

uint8_t ThriftWriter::TypeCode(ThriftType type) const {
  const bool compact = protocol_ == Protocol::kCompact;
  switch (type) {
    case ThriftType::kBool:
      // For a compact boolean field the code itself carries the value, so FieldBool chooses
      // between the two constants and does not come here.
      return compact ? kCompactTrue : 2;
    case ThriftType::kI32:
      return compact ? 5 : 8;
    case ThriftType::kI64:
      return compact ? 6 : 10;
    case ThriftType::kDouble:
      return compact ? 7 : 4;
    case ThriftType::kString:
      return compact ? 8 : 11;
    case ThriftType::kStruct:
      return 12;
    case ThriftType::kList:
      return compact ? 9 : 15;
  }
  return 0;
}

// Writes seven bits per byte, lowest first, with the top bit set on each byte but the last. 300
// becomes 0xAC 0x02.
void ThriftWriter::Varint(uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<char>(value));
}

void ThriftWriter::BigEndian(uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out_.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

void ThriftWriter::MessageBegin(std::string_view name, uint8_t type, int32_t sequence_id) {
  if (protocol_ == Protocol::kCompact) {
    out_.push_back(static_cast<char>(0x82));
    // The low five bits hold 1 and the upper three the message type: kOneway (4) gives 0x81.
    out_.push_back(static_cast<char>(0x01 | (type << 5)));
    Varint(static_cast<uint32_t>(sequence_id));
    String(name);
  } else {
    BigEndian(0x80010000u | type, 4);
    // The two protocols differ in order as well: binary puts the name before the sequence number,
    // compact after it.
    String(name);
    BigEndian(static_cast<uint32_t>(sequence_id), 4);
  }
}

void ThriftWriter::FieldHeader(int16_t id, uint8_t compact_type) {
  if (protocol_ == Protocol::kBinary) {
    out_.push_back(static_cast<char>(compact_type));
    BigEndian(static_cast<uint16_t>(id), 2);
    return;
  }
  // A step of 1 to 15 from the previous field fits in the type byte: an I64 field 5 after field 3
  // gives 0x26. Field 20 after field 3 is too far, so the type byte 0x06 is followed by the zigzag
  // varint 0x28. Fields written in falling order take the long form too.
  const int delta = id - last_field_.back();
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | compact_type));
  } else {
    out_.push_back(static_cast<char>(compact_type));
    Varint(ZigZag(id));
  }
  last_field_.back() = id;
}

void ThriftWriter::FieldBegin(int16_t id, ThriftType type) { FieldHeader(id, TypeCode(type)); }

void ThriftWriter::FieldBool(int16_t id, bool value) {
  if (protocol_ == Protocol::kCompact) {
    // No value byte follows, as the header already tells true from false.
    FieldHeader(id, value ? kCompactTrue : kCompactFalse);
  } else {
    FieldHeader(id, TypeCode(ThriftType::kBool));
    out_.push_back(value ? 1 : 0);
  }
}

void ThriftWriter::FieldI32(int16_t id, int32_t value) {
  FieldBegin(id, ThriftType::kI32);
  I32(value);
}

void ThriftWriter::FieldI64(int16_t id, int64_t value) {
  FieldBegin(id, ThriftType::kI64);
  I64(value);
}

void ThriftWriter::FieldDouble(int16_t id, double value) {
  FieldBegin(id, ThriftType::kDouble);
  Double(value);
}

void ThriftWriter::FieldString(int16_t id, std::string_view value) {
  FieldBegin(id, ThriftType::kString);
  String(value);
}

void ThriftWriter::I32(int32_t value) {
  if (protocol_ == Protocol::kCompact) {
    Varint(ZigZag(value));
  } else {
    BigEndian(static_cast<uint32_t>(value), 4);
  }
}

void ThriftWriter::I64(int64_t value) {
  if (protocol_ == Protocol::kCompact) {
    Varint(ZigZag(value));
  } else {
    BigEndian(static_cast<uint64_t>(value), 8);
  }
}

void ThriftWriter::Double(double value) {
  uint64_t bits = 0;
  // Copies the bit pattern as it is; a cast would convert the number instead.
  std::memcpy(&bits, &value, sizeof bits);
  if (protocol_ == Protocol::kBinary) {
    BigEndian(bits, 8);
    return;
  }
  // Compact doubles go out lowest byte first, the reverse of the binary form.
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void ThriftWriter::String(std::string_view value) {
  if (protocol_ == Protocol::kCompact) {
    Varint(value.size());
  } else {
    BigEndian(static_cast<uint32_t>(value.size()), 4);
  }
  out_.append(value);
}

void ThriftWriter::ListBegin(ThriftType element, size_t size) {
  const uint8_t code = TypeCode(element);
  if (protocol_ == Protocol::kBinary) {
    out_.push_back(static_cast<char>(code));
    BigEndian(static_cast<uint32_t>(size), 4);
  } else if (size < 15) {
    // Three I32 elements give the single byte 0x35. The upper half value 15 is kept to announce a
    // separate size, so a list of 15 already takes the longer form.
    out_.push_back(static_cast<char>((size << 4) | code));
  } else {
    out_.push_back(static_cast<char>(0xf0 | code));
    Varint(size);
  }
}

// Numbering restarts at 0, so field 1 of the nested struct is a step of 1.
void ThriftWriter::StructBegin() { last_field_.push_back(0); }

void ThriftWriter::StructEnd() {
  // The zero byte marks the end of the fields in both protocols. Popping brings back the outer
  // struct's last field, from which its next step is counted.
  out_.push_back(0);
  last_field_.pop_back();
}

}  // namespace framework::telemetry
