#include "framework/telemetry/sql_client_hooks.h"

#include "framework/telemetry/alert.h"
#include "framework/telemetry/families.h"
#include "framework/telemetry/service_families.h"

namespace framework::telemetry {

sql::SqlConnHooks SqlClientHooks() {
  sql::SqlConnHooks hooks;
  // The handle runs two kinds of statement; each keeps its series, so that a statement takes no
  // label look-up.
  const HistogramFamily& durations = SqlClientMetrics().duration_ms;
  hooks.ran = [exec = durations.SeriesOf({"exec"}), query = durations.SeriesOf({"query"})](
                  std::string_view command, std::chrono::nanoseconds elapsed) {
    if (!CollectionEnabled()) return;
    const auto ms =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (command == "exec") {
      exec.Observe(ms);
    } else if (command == "query") {
      query.Observe(ms);
    } else {
      SqlClientMetrics().duration_ms.Observe(ms, {command});
    }
  };
  hooks.refused = [](std::string_view command) {
    if (CollectionEnabled()) SqlClientMetrics().error_total.Inc({command, "breaker"});
  };
  hooks.alert = Alert;
  return hooks;
}

}  // namespace framework::telemetry
