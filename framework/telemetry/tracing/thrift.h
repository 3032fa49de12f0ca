// ThriftWriter: encodes Thrift structs, lists and messages in the binary or the compact protocol,
// enough for the span batches that trace agents and collectors take.
//
// Calls follow the shape of the data: FieldBegin (or a Field* shorthand) then the value, nested
// structs between StructBegin and StructEnd, list elements after ListBegin. The compact protocol
// numbers fields relative to the previous field of the same struct, which the writer tracks.
// Thread-safety: a writer is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace framework::telemetry {

enum class ThriftType { kBool, kI32, kI64, kDouble, kString, kStruct, kList };

class ThriftWriter {
 public:
  enum class Protocol { kBinary, kCompact };
  static constexpr uint8_t kCall = 1;
  static constexpr uint8_t kOneway = 4;

  explicit ThriftWriter(Protocol protocol) : protocol_(protocol), last_field_{0} {}

  void MessageBegin(std::string_view name, uint8_t type, int32_t sequence_id);
  // Starts a field of `type`; for a boolean field use FieldBool.
  void FieldBegin(int16_t id, ThriftType type);
  void FieldBool(int16_t id, bool value);
  void FieldI32(int16_t id, int32_t value);
  void FieldI64(int16_t id, int64_t value);
  void FieldDouble(int16_t id, double value);
  void FieldString(int16_t id, std::string_view value);

  void I32(int32_t value);
  void I64(int64_t value);
  void Double(double value);
  void String(std::string_view value);
  void ListBegin(ThriftType element, size_t size);
  // A struct value: after FieldBegin(id, kStruct), as a list element, or as a message's arguments.
  void StructBegin();
  void StructEnd();

  const std::string& Bytes() const { return out_; }

 private:
  uint8_t TypeCode(ThriftType type) const;
  void FieldHeader(int16_t id, uint8_t compact_type);
  void Varint(uint64_t value);
  void BigEndian(uint64_t value, int bytes);

  const Protocol protocol_;
  std::vector<int16_t> last_field_;  // the compact protocol's field numbering, per open struct
  std::string out_;
};

}  // namespace framework::telemetry
