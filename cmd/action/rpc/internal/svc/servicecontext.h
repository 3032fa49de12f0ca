// ServiceContext: what every call of the action service shares, built once at start-up.
//
// It holds a copy of the configuration, the storage object of table `action` and the bound on the
// exchanges with the remote log service, and keeps the SQL pools and the exchanges on the
// process's operations board while it lives. Nothing changes it after NewServiceContext, so calls
// read it from many threads without locks.
#pragma once

#include <memory>
#include <vector>

#include "cmd/action/rpc/internal/config/config.h"
#include "framework/resilience/bulkhead.h"
#include "framework/telemetry/ops_board.h"
#include "framework/telemetry/read_series.h"

namespace model {
class ActionModel;
}

namespace svc {

struct ServiceContext {
  config::Config Config;
  // Storage of table `action`, over the one MySQL connection handle of the process.
  std::shared_ptr<model::ActionModel> ActionModel;
  // The exchanges with the remote log service in progress, bounded by
  // ThirdPartServerInfo.MaxExchanges.
  std::shared_ptr<framework::resilience::Bulkhead> RemoteExchanges;
  std::vector<framework::telemetry::OpsBoard::SourceHandle> OpsSources;
  // action_remote_exchanges_in_flight and _max, and the SQL pools' read series.
  std::vector<framework::telemetry::ReadSeriesHandle> ReadSeries;
};

// Opens no connection and cannot fail: the database is first reached by the first statement.
std::shared_ptr<const ServiceContext> NewServiceContext(const config::Config& c);

}  // namespace svc
