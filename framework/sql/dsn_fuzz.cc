// libFuzzer target: arbitrary bytes as a data source name. Reading may refuse, but must never
// crash, and what it accepts must have its defaults filled and its log form free of the password.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/sql/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto dsn = framework::sql::ParseDsn(text);
  if (!dsn.ok()) return 0;
  const auto& d = dsn.value();
  bool ok = !d.protocol.empty() && !d.address.empty();
  // The log form starts after the last "@", so a password (which ends before it) cannot be in it
  // unless the same text also stands after that "@".
  const std::string_view shown = framework::sql::DsnForLog(text);
  ok = ok && (shown.size() == text.size() || text[text.size() - shown.size() - 1] == '@');
  if (!ok) __builtin_trap();
  return 0;
}
