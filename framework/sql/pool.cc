#include "framework/sql/pool.h"

namespace framework::sql {
namespace {

ConnectionPool<Connection>::Settings SettingsFor(const Dsn& dsn, PoolSettings pool) {
  ConnectionPool<Connection>::Settings settings;
  settings.max_open = pool.max_open;
  settings.max_idle = pool.max_idle;
  settings.max_life = pool.max_life;
  settings.reuse = ConnectionPool<Connection>::Reuse::kNewestFirst;
  if (dsn.check_conn_liveness) {
    settings.usable = [](const Connection& connection) { return connection.LooksAlive(); };
  }
  return settings;
}

}  // namespace

Pool::Pool(Dsn dsn, PoolSettings settings, const Clock& clock, bool stop_abandoned)
    : dsn_(std::move(dsn)),
      stopper_(stop_abandoned ? std::make_unique<StatementStopper>(dsn_, clock) : nullptr),
      connections_(
          SettingsFor(dsn_, settings),
          [this](const CallContext& ctx, Clock::TimePoint now) {
            return Connection::Open(ctx, dsn_, now, stopper_.get());
          },
          clock) {}

}  // namespace framework::sql
