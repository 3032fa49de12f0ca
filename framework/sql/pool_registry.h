// The process's pools, one per data source name text, opened when a statement first needs one.
//
// Opening reads the data source name, makes the pool and pings the server once over it; only a
// pool whose ping succeeded is kept, and it is kept (never closed or replaced) until the process
// ends, so handles built from the same text share it. Concurrent first users of one text wait for
// a single attempt and take its outcome, except when the attempt ended only because its opener's
// own call did: a waiter whose call goes on then tries again itself. A failed attempt leaves
// nothing behind, so the next statement tries again.
// Thread-safety: safe from any thread. The map sits behind a readers-writer lock and the
// attempts in flight behind a lock of their own; neither is held while a pool is opened.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/sql/pool.h"

namespace framework::sql {

// The pool of `dsn`, opened with the standard settings when there is none yet. The attempt runs
// under the call context of the caller that starts it; the others wait for it (their own
// contexts bound only their wait), and go on to a new attempt when that context ended it.
Result<std::shared_ptr<Pool>> GetPool(const CallContext& ctx, const std::string& dsn);

// One kept pool as the operations page shows it: where it connects ("127.0.0.1:3306/actions",
// without user or password) and its figures.
struct PoolSnapshot {
  std::string where;
  Pool::Figures figures;
};

// The kept pools' figures, in the order of their data source name texts. The registry's lock is
// held only to list them.
std::vector<PoolSnapshot> PoolSnapshots();

}  // namespace framework::sql
