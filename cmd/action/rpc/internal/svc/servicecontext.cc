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
  return ctx;
}

}  // namespace svc
