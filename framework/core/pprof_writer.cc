#include "framework/core/pprof_writer.h"

#include <dlfcn.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "framework/core/write_all.h"

namespace framework::profiles {
namespace {

// Field numbers of profile.proto.
namespace field {
constexpr int kProfileSampleType = 1, kProfileSample = 2, kProfileMapping = 3, kProfileLocation = 4,
              kProfileFunction = 5, kProfileStringTable = 6, kProfileTimeNanos = 9,
              kProfileDurationNanos = 10, kProfilePeriodType = 11, kProfilePeriod = 12;
constexpr int kValueTypeType = 1, kValueTypeUnit = 2;
constexpr int kSampleLocationId = 1, kSampleValue = 2, kSampleLabel = 3;
constexpr int kLabelKey = 1, kLabelStr = 2;
constexpr int kMappingId = 1, kMappingStart = 2, kMappingLimit = 3, kMappingOffset = 4,
              kMappingFilename = 5, kMappingHasFunctions = 7;
constexpr int kLocationId = 1, kLocationMappingId = 2, kLocationAddress = 3, kLocationLine = 4;
constexpr int kLineFunctionId = 1;
constexpr int kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3;
}  // namespace field

// Protocol buffer wire encoding of the few shapes profile.proto uses.
class ProtoWriter {
 public:
  // Zero is the default of every scalar here, so it is left out as proto3 does.
  void Varint(int field, uint64_t value) {
    if (value == 0) return;
    Key(field, 0);
    Raw(value);
  }
  void Bytes(int field, std::string_view bytes) {
    Key(field, 2);
    Raw(bytes.size());
    out_.append(bytes);
  }
  void Message(int field, const ProtoWriter& message) { Bytes(field, message.out_); }
  template <typename Int>
  void Packed(int field, const std::vector<Int>& values) {
    if (values.empty()) return;
    ProtoWriter packed;
    for (Int value : values) packed.Raw(static_cast<uint64_t>(value));
    Bytes(field, packed.out_);
  }
  const std::string& data() const { return out_; }

 private:
  void Key(int field, int wire_type) { Raw(static_cast<uint64_t>(field) << 3 | wire_type); }
  void Raw(uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }

  std::string out_;
};

class StringTable {
 public:
  StringTable() { Index(""); }
  uint64_t Index(const std::string& text) {
    auto [it, added] = indexes_.try_emplace(text, strings_.size());
    if (added) strings_.push_back(text);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::unordered_map<std::string, uint64_t> indexes_;
  std::vector<std::string> strings_;
};

struct Mapping {
  uintptr_t start = 0;
  uintptr_t limit = 0;
  uint64_t offset = 0;
  std::string file;
};

// The executable mappings of the process, the main program first.
std::vector<Mapping> ExecutableMappings() {
  std::vector<Mapping> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, file;
    fields >> range >> perms >> offset >> device >> inode >> file;
    size_t dash = range.find('-');
    if (perms.size() < 3 || perms[2] != 'x' || dash == std::string::npos) continue;
    Mapping mapping;
    mapping.start = std::strtoull(range.c_str(), nullptr, 16);
    mapping.limit = std::strtoull(range.c_str() + dash + 1, nullptr, 16);
    mapping.offset = std::strtoull(offset.c_str(), nullptr, 16);
    mapping.file = file;
    mappings.push_back(std::move(mapping));
  }
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string_view self(exe, static_cast<size_t>(n));
    std::stable_partition(mappings.begin(), mappings.end(),
                          [self](const Mapping& m) { return m.file == self; });
  }
  return mappings;
}

struct Symbol {
  std::string name;         // readable
  std::string system_name;  // as the linker knows it
};

// `pc` is a return address; the call before it is what the frame was doing.
Symbol Symbolize(uintptr_t pc) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc - 1), &info) != 0 && info.dli_sname != nullptr) {
    return {Demangle(info.dli_sname), info.dli_sname};
  }
  char text[64];
  if (info.dli_fname != nullptr && info.dli_fbase != nullptr) {
    std::string_view module = info.dli_fname;
    if (size_t slash = module.rfind('/'); slash != std::string_view::npos) {
      module.remove_prefix(slash + 1);
    }
    std::snprintf(text, sizeof text, "+0x%zx", pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
    return {std::string(module) + text, {}};
  }
  std::snprintf(text, sizeof text, "0x%zx", pc);
  return {text, {}};
}

// Assigns location and function ids while the samples are encoded.
class Symbolizer {
 public:
  Symbolizer(StringTable& strings, std::vector<Mapping> mappings)
      : strings_(strings), mappings_(std::move(mappings)) {}

  uint64_t LocationId(uintptr_t pc) {
    auto [it, added] = location_ids_.try_emplace(pc, location_ids_.size() + 1);
    if (!added) return it->second;
    Symbol symbol = Symbolize(pc);
    auto [function, new_function] =
        function_ids_.try_emplace(symbol.name, function_ids_.size() + 1);
    if (new_function) {
      ProtoWriter out;
      out.Varint(field::kFunctionId, function->second);
      out.Varint(field::kFunctionName, strings_.Index(symbol.name));
      out.Varint(field::kFunctionSystemName, strings_.Index(symbol.system_name));
      functions_.Message(field::kProfileFunction, out);
    }
    ProtoWriter line;
    line.Varint(field::kLineFunctionId, function->second);
    ProtoWriter out;
    out.Varint(field::kLocationId, it->second);
    out.Varint(field::kLocationMappingId, MappingId(pc));
    out.Varint(field::kLocationAddress, pc - 1);
    out.Message(field::kLocationLine, line);
    locations_.Message(field::kProfileLocation, out);
    return it->second;
  }

  // Mappings, locations and functions, as fields of the profile.
  std::string Encoded() {
    ProtoWriter out;
    for (size_t i = 0; i < mappings_.size(); ++i) {
      ProtoWriter mapping;
      mapping.Varint(field::kMappingId, i + 1);
      mapping.Varint(field::kMappingStart, mappings_[i].start);
      mapping.Varint(field::kMappingLimit, mappings_[i].limit);
      mapping.Varint(field::kMappingOffset, mappings_[i].offset);
      mapping.Varint(field::kMappingFilename, strings_.Index(mappings_[i].file));
      mapping.Varint(field::kMappingHasFunctions, 1);
      out.Message(field::kProfileMapping, mapping);
    }
    return out.data() + locations_.data() + functions_.data();
  }

 private:
  uint64_t MappingId(uintptr_t pc) const {
    for (size_t i = 0; i < mappings_.size(); ++i) {
      if (pc > mappings_[i].start && pc - 1 < mappings_[i].limit) return i + 1;
    }
    return 0;
  }

  StringTable& strings_;
  const std::vector<Mapping> mappings_;
  std::unordered_map<uintptr_t, uint64_t> location_ids_;
  std::unordered_map<std::string, uint64_t> function_ids_;
  ProtoWriter locations_;
  ProtoWriter functions_;
};

ProtoWriter ValueType(StringTable& strings, const std::pair<std::string, std::string>& type) {
  ProtoWriter out;
  out.Varint(field::kValueTypeType, strings.Index(type.first));
  out.Varint(field::kValueTypeUnit, strings.Index(type.second));
  return out;
}

std::string Gzip(const std::string& data) {
  z_stream stream{};
  // 15 window bits, plus 16 for the gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  out.resize(status == Z_STREAM_END ? stream.total_out : 0);
  deflateEnd(&stream);
  return out;
}

std::string EncodeProfile(const ProfileInfo& info, const std::vector<ProfileSample>& samples) {
  StringTable strings;
  Symbolizer symbolizer(strings, ExecutableMappings());
  ProtoWriter out;
  for (const auto& type : info.sample_types) {
    out.Message(field::kProfileSampleType, ValueType(strings, type));
  }
  for (const ProfileSample& sample : samples) {
    std::vector<uint64_t> location_ids;
    location_ids.reserve(sample.stack.size());
    for (uintptr_t pc : sample.stack) location_ids.push_back(symbolizer.LocationId(pc));
    ProtoWriter encoded;
    encoded.Packed(field::kSampleLocationId, location_ids);
    encoded.Packed(field::kSampleValue, sample.values);
    for (const auto& [key, text] : sample.labels) {
      ProtoWriter label;
      label.Varint(field::kLabelKey, strings.Index(key));
      label.Varint(field::kLabelStr, strings.Index(text));
      encoded.Message(field::kSampleLabel, label);
    }
    out.Message(field::kProfileSample, encoded);
  }
  std::string tables = symbolizer.Encoded();
  ProtoWriter tail;
  tail.Varint(field::kProfileTimeNanos,
              static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        info.start.time_since_epoch())
                                        .count()));
  tail.Varint(field::kProfileDurationNanos, static_cast<uint64_t>(info.duration.count()));
  tail.Message(field::kProfilePeriodType, ValueType(strings, info.sample_types.front()));
  tail.Varint(field::kProfilePeriod, 1);
  ProtoWriter string_table;
  for (const std::string& text : strings.strings()) {
    string_table.Bytes(field::kProfileStringTable, text);
  }
  return out.data() + tables + string_table.data() + tail.data();
}

}  // namespace

Error WriteProfile(int fd, const ProfileInfo& info, const std::vector<ProfileSample>& samples) {
  std::string data = Gzip(EncodeProfile(info, samples));
  if (data.empty()) return Error::New("write profile: compression failed");
  return WriteAll(fd, data, "profile");
}

}  // namespace framework::profiles
