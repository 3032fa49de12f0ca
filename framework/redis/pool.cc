/*
 * Sets up a generic ConnectionPool for one Redis address, turning PoolLimits into its settings and
 * giving it a callback that opens connections.
 */
#include "framework/redis/pool.h"

#include <utility>

namespace framework::redis {
namespace {

ConnectionPool<Connection>::Settings SettingsFor(const std::string& address, PoolLimits limits) {
  ConnectionPool<Connection>::Settings settings;
  settings.max_open = static_cast<int>(limits.max_open);
  settings.max_idle = static_cast<int>(limits.max_idle);
  settings.wait_limit = limits.wait_timeout;
  settings.wait_limit_text = "redis " + address + ": no free connection in time";
  settings.reuse = ConnectionPool<Connection>::Reuse::kOldestFirst;
  return settings;
}

}  // namespace

// The settings are built from address_, since the parameter has been moved from by then. The
// callback keeps `this`, so a Pool must stay where it was built.
Pool::Pool(std::string address, ConnectionOptions options, PoolLimits limits)
    : address_(std::move(address)),
      options_(std::move(options)),
      connections_(SettingsFor(address_, limits), [this](const CallContext& ctx, Clock::TimePoint) {
        return Connection::Open(address_, options_, ctx);
      }) {}

}  // namespace framework::redis
