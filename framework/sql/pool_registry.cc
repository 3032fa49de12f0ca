#include "framework/sql/pool_registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/core/shared_mutex.h"
#include "framework/core/single_flight.h"

namespace framework::sql {
namespace {

struct Registry {
  SharedMutex pools_mu;
  std::map<std::string, std::shared_ptr<Pool>, std::less<>> pools;
  SingleFlight<std::shared_ptr<Pool>> openings;
};

Registry& TheRegistry() {
  static auto* registry = new Registry();  // never destroyed: pools live until the process ends
  return *registry;
}

std::shared_ptr<Pool> Find(Registry& registry, const std::string& dsn) {
  std::shared_lock<SharedMutex> read(registry.pools_mu);
  auto found = registry.pools.find(dsn);
  return found == registry.pools.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Pool>> Open(const CallContext& ctx, Registry& registry,
                                   const std::string& text) {
  if (auto pool = Find(registry, text)) return pool;
  auto dsn = ParseDsn(text);
  if (!dsn.ok()) return dsn.error();
  if (Error unsupported = CheckSupported(dsn.value())) return unsupported;
  auto pool = std::make_shared<Pool>(std::move(dsn).value());
  {
    auto lease = pool->Acquire(ctx);
    if (!lease.ok()) return lease.error();
    if (Error failed = lease.value()->Ping(ctx)) return failed;
  }
  std::unique_lock<SharedMutex> write(registry.pools_mu);
  registry.pools.emplace(text, pool);
  return pool;
}

// The end of the opener's own call: it says nothing about the data source, so it is not an
// outcome for the others who waited.
bool OpenerLeft(const Error& error) {
  return error.Is(ErrCanceled()) || error.Is(ErrDeadlineExceeded());
}

}  // namespace

std::vector<PoolSnapshot> PoolSnapshots() {
  Registry& registry = TheRegistry();
  std::vector<std::shared_ptr<Pool>> pools;
  {
    std::shared_lock<SharedMutex> read(registry.pools_mu);
    for (const auto& [text, pool] : registry.pools) pools.push_back(pool);
  }
  std::vector<PoolSnapshot> snapshots;
  snapshots.reserve(pools.size());
  for (const auto& pool : pools) snapshots.push_back({pool->Where(), pool->Count()});
  return snapshots;
}

Result<std::shared_ptr<Pool>> GetPool(const CallContext& ctx, const std::string& dsn) {
  Registry& registry = TheRegistry();
  for (;;) {
    if (auto pool = Find(registry, dsn)) return pool;
    // Concurrent first users share one attempt, run under the context of the one who starts it.
    auto outcome = registry.openings.Do(ctx, dsn, [&] { return Open(ctx, registry, dsn); }).result;
    // A caller whose own call goes on tries again, leading the next attempt if nobody does.
    if (outcome.ok() || !OpenerLeft(outcome.error()) || ctx.Done()) return outcome;
  }
}

}  // namespace framework::sql
