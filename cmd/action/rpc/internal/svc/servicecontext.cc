#include "cmd/action/rpc/internal/svc/servicecontext.h"

#include "framework/sql/sql_conn.h"
#include "framework/telemetry/sql_client_hooks.h"
#include "model/actionmodel.h"

namespace svc {

std::shared_ptr<const ServiceContext> NewServiceContext(const config::Config& c) {
  auto ctx = std::make_shared<ServiceContext>();
  ctx->Config = c;
  ctx->ActionModel = model::NewActionModel(
      framework::sql::NewMysql(c.Mysql.DataSource, framework::telemetry::SqlClientHooks(),
                               {.keep_statements = c.Mysql.KeepStatements}),
      {.group_inserts = c.Mysql.GroupInserts,
       .group_max_rows = static_cast<size_t>(c.Mysql.GroupMaxRows)});
  ctx->RemoteExchanges =
      std::make_shared<framework::resilience::Bulkhead>(c.ThirdPartServerInfo.MaxExchanges);
  framework::telemetry::OpsBoard& board = framework::telemetry::ProcessOpsBoard();
  ctx->OpsSources.push_back(framework::telemetry::AddSqlPoolSource(board));
  ctx->OpsSources.push_back(board.AddSource("remote_exchanges", [exchanges = ctx->RemoteExchanges] {
    return nlohmann::json{{"in_flight", exchanges->InUse()}, {"bound", exchanges->Max()}};
  }));
  using framework::telemetry::AddReadSeries;
  using framework::telemetry::ReadKind;
  ctx->ReadSeries.push_back(AddReadSeries(
      "action_remote_exchanges_in_flight", "exchanges with the remote log service in progress.",
      ReadKind::kGauge,
      [exchanges = ctx->RemoteExchanges] { return static_cast<double>(exchanges->InUse()); }));
  ctx->ReadSeries.push_back(AddReadSeries(
      "action_remote_exchanges_max", "bound on the exchanges with the remote log service.",
      ReadKind::kGauge,
      [exchanges = ctx->RemoteExchanges] { return static_cast<double>(exchanges->Max()); }));
  for (auto& series : framework::telemetry::AddSqlPoolSeries()) {
    ctx->ReadSeries.push_back(std::move(series));
  }
  return ctx;
}

}  // namespace svc
