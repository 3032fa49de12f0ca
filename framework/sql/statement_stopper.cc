/*
 * Sends KILL QUERY through a private Pool capped at one connection, for which concurrent stops
 * queue.
 */
#include "framework/sql/statement_stopper.h"

#include <string>

#include "framework/sql/pool.h"

namespace framework::sql {

StatementStopper::StatementStopper(const Dsn& dsn, const Clock& clock)
    : pool_(std::make_unique<Pool>(dsn, PoolSettings{.max_open = 1, .max_idle = 1}, clock,
                                   /*stop_abandoned=*/false)) {}

// Defined here because destroying the unique_ptr needs the complete Pool, which the header only
// declares.
StatementStopper::~StatementStopper() = default;

Error StatementStopper::Stop(unsigned long connection_id, std::chrono::milliseconds bound) {
  // One deadline covers both the wait for the connection and the KILL itself.
  const CallContext ctx = CallContext::Background().WithTimeout(bound);
  auto lease = pool_->Acquire(ctx);
  if (!lease.ok()) return lease.error();
  auto done = lease.value()->Run(ctx, "KILL QUERY " + std::to_string(connection_id), {}, nullptr);
  return done.ok() ? Error() : done.error();
}

}  // namespace framework::sql
