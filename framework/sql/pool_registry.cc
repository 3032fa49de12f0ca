#include "framework/sql/pool_registry.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "framework/core/mutex.h"
#include "framework/core/shared_mutex.h"
#include "framework/core/wake_on_done.h"

namespace framework::sql {
namespace {

struct Flight {
  Mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  Result<std::shared_ptr<Pool>> outcome = Error::New("sql: pool not opened");
};

struct Registry {
  SharedMutex pools_mu;
  std::map<std::string, std::shared_ptr<Pool>, std::less<>> pools;
  Mutex flights_mu;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights;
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

// One try: opens the pool as the leader of a new attempt, or waits for the attempt in flight.
Result<std::shared_ptr<Pool>> JoinOrLead(const CallContext& ctx, Registry& registry,
                                         const std::string& dsn) {
  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard<Mutex> hold(registry.flights_mu);
    auto& slot = registry.flights[dsn];
    if (slot == nullptr) {
      slot = std::make_shared<Flight>();
      leader = true;
    }
    flight = slot;
  }
  if (leader) {
    auto outcome = Open(ctx, registry, dsn);
    {
      std::lock_guard<Mutex> hold(registry.flights_mu);
      registry.flights.erase(dsn);
    }
    {
      std::lock_guard<Mutex> hold(flight->mu);
      flight->outcome = outcome;
      flight->done = true;
    }
    flight->done_cv.notify_all();
    return outcome;
  }

  DoneRegistration wake = WakeOnDone(ctx, flight->mu, flight->done_cv);
  auto lock = flight->mu.Lock();
  auto settled = [&] { return flight->done || ctx.Done(); };
  while (!flight->done) {
    if (Error ended = ctx.Err()) {
      lock.unlock();
      return ended;
    }
    if (auto remaining = ctx.Remaining()) {
      flight->mu.WaitFor(flight->done_cv, lock, *remaining, settled);
    } else {
      flight->mu.Wait(flight->done_cv, lock, settled);
    }
  }
  auto outcome = flight->outcome;
  lock.unlock();
  return outcome;
}

}  // namespace

Result<std::shared_ptr<Pool>> GetPool(const CallContext& ctx, const std::string& dsn) {
  Registry& registry = TheRegistry();
  for (;;) {
    if (auto pool = Find(registry, dsn)) return pool;
    auto outcome = JoinOrLead(ctx, registry, dsn);
    // A caller whose own call goes on tries again, leading the next attempt if nobody does.
    if (outcome.ok() || !OpenerLeft(outcome.error()) || ctx.Done()) return outcome;
  }
}

}  // namespace framework::sql
