// libFuzzer target: arbitrary bytes through the YAML, JSON and TOML readers into the full Config
// record. The first byte picks the reader, the rest is the document. A load may fail, but must
// never crash, and a load that succeeds must have kept the values within their allowed sets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/action/rpc/internal/config/config.h"
#include "framework/config/loader.h"

namespace {

bool OneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (const auto option : allowed) {
    if (value == option) return true;
  }
  return false;
}

void CheckLoaded(const config::Config& c) {
  bool ok = OneOf(c.Mode, {"dev", "test", "rt", "pre", "pro"}) &&
            OneOf(c.Log.Mode, {"console", "file", "volume"}) &&
            OneOf(c.Log.Encoding, {"json", "plain"}) &&
            OneOf(c.Log.Level, {"debug", "info", "error", "severe"}) &&
            OneOf(c.Log.Rotation, {"daily", "size"}) &&
            OneOf(c.Telemetry.Batcher, {"", "jaeger", "zipkin", "otlpgrpc", "otlphttp", "file"}) &&
            OneOf(c.Redis.Type, {"", "node", "cluster"}) && c.CpuThreshold >= 0 &&
            c.CpuThreshold <= 1000;
  for (const auto& node : c.CacheRedis) ok = ok && OneOf(node.Type, {"node", "cluster"});
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr framework::config::Format kFormats[] = {framework::config::Format::kYaml,
                                                           framework::config::Format::kJson,
                                                           framework::config::Format::kToml};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  config::Config conf;
  if (!framework::config::LoadText(text, kFormats[data[0] % 3], conf, config::ConfigSchema())) {
    CheckLoaded(conf);
  }
  return 0;
}
