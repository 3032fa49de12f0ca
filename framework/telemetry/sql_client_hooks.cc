#include "framework/telemetry/sql_client_hooks.h"

#include "framework/telemetry/alert.h"
#include "framework/telemetry/families.h"
#include "framework/telemetry/service_families.h"

namespace framework::telemetry {

sql::SqlConnHooks SqlClientHooks() {
  sql::SqlConnHooks hooks;
  hooks.ran = [](std::string_view command, std::chrono::nanoseconds elapsed) {
    if (!CollectionEnabled()) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    SqlClientMetrics().duration_ms.Observe(static_cast<double>(ms), {command});
  };
  hooks.refused = [](std::string_view command) {
    if (CollectionEnabled()) SqlClientMetrics().error_total.Inc({command, "breaker"});
  };
  hooks.alert = Alert;
  return hooks;
}

}  // namespace framework::telemetry
