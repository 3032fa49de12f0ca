// libFuzzer target: arbitrary bytes as a reply of the remote log service, through every mapping
// into the responses and through the renderings of log lines and standard output. A reply may be
// refused, but never crash the process or blow up the lookup's list beyond its cap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/action/rpc/internal/logic/remotewire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = logic::ParseReplyObject(body);
  if (!reply.ok()) return 0;
  const nlohmann::json& object = reply.value();
  logic::AddReply(object);
  const auto updated = logic::UpdateReply(object);
  if (updated.success() != (updated.code() == 200)) __builtin_trap();
  logic::ValueText(object);
  auto lookup = logic::LookupData(object);
  if (!lookup.ok()) return 0;
  auto response = logic::LookupResponse(*lookup.value());
  const nlohmann::json* rows = nullptr;
  if (auto it = lookup.value()->find("rows"); it != lookup.value()->end() && it->is_array()) {
    rows = &*it;
  }
  const size_t row_count = rows == nullptr ? 0 : rows->size();
  if (response.ok() && static_cast<size_t>(response.value().data_size()) >
                           (rows == nullptr ? 0 : row_count + logic::kMaxPadding)) {
    __builtin_trap();
  }
  return 0;
}
