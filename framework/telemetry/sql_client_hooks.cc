#include "framework/telemetry/sql_client_hooks.h"

#include <memory>
#include <mutex>

#include "framework/sql/pool_registry.h"
#include "framework/telemetry/alert.h"
#include "framework/telemetry/families.h"
#include "framework/telemetry/service_families.h"

namespace framework::telemetry {

sql::SqlConnHooks SqlClientHooks() {
  sql::SqlConnHooks hooks;
  // The handle runs two kinds of statement; each keeps its series, so that a statement takes no
  // label look-up.
  const HistogramFamily& durations = SqlClientMetrics().duration_ms;
  // The refusal series are exposed (at 0) from the first statement on, so that a rule over them
  // has a value to read before any refusal.
  const CounterFamily& errors = SqlClientMetrics().error_total;
  auto refused_exec = errors.SeriesOf({"exec", "breaker"});
  auto refused_query = errors.SeriesOf({"query", "breaker"});
  auto exposed = std::make_shared<std::once_flag>();
  hooks.ran = [exec = durations.SeriesOf({"exec"}), query = durations.SeriesOf({"query"}),
               refused_exec, refused_query,
               exposed](std::string_view command, std::chrono::nanoseconds elapsed) {
    if (!CollectionEnabled()) return;
    std::call_once(*exposed, [&] {
      refused_exec.Add(0);
      refused_query.Add(0);
    });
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
  hooks.refused = [refused_exec, refused_query](std::string_view command) {
    if (!CollectionEnabled()) return;
    if (command == "exec") {
      refused_exec.Inc();
    } else if (command == "query") {
      refused_query.Inc();
    } else {
      SqlClientMetrics().error_total.Inc({command, "breaker"});
    }
  };
  hooks.alert = Alert;
  return hooks;
}

OpsBoard::SourceHandle AddSqlPoolSource(OpsBoard& board) {
  return board.AddSource("sql_pools", [] {
    nlohmann::json pools = nlohmann::json::array();
    for (const sql::PoolSnapshot& pool : sql::PoolSnapshots()) {
      pools.push_back({{"where", pool.where},
                       {"open", pool.figures.open},
                       {"idle", pool.figures.idle},
                       {"waiting", pool.figures.waiting},
                       {"replaced", pool.figures.replaced},
                       {"most_open", pool.figures.most_open}});
    }
    return pools;
  });
}

std::vector<ReadSeriesHandle> AddSqlPoolSeries() {
  struct Series {
    const char* name;
    const char* help;
    ReadKind kind;
    double (*figure)(const sql::Pool::Figures&);
  };
  static constexpr Series kSeries[] = {
      {"sql_client_pool_connections_open", "mysql client connections open, in use or idle.",
       ReadKind::kGauge, [](const sql::Pool::Figures& f) { return double(f.open); }},
      {"sql_client_pool_connections_idle", "mysql client connections idle.", ReadKind::kGauge,
       [](const sql::Pool::Figures& f) { return double(f.idle); }},
      {"sql_client_pool_waiting", "mysql client callers waiting for a connection.",
       ReadKind::kGauge, [](const sql::Pool::Figures& f) { return double(f.waiting); }},
      {"sql_client_pool_replaced_total",
       "mysql client connections closed as broken, too old or unusable.", ReadKind::kCounter,
       [](const sql::Pool::Figures& f) { return double(f.replaced); }},
  };
  std::vector<ReadSeriesHandle> handles;
  for (const Series& series : kSeries) {
    handles.push_back(AddReadSeries(series.name, series.help, series.kind, [series] {
      double sum = 0;
      for (const sql::PoolSnapshot& pool : sql::PoolSnapshots()) sum += series.figure(pool.figures);
      return sum;
    }));
  }
  return handles;
}

}  // namespace framework::telemetry
