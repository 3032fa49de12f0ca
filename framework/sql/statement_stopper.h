// StatementStopper: stops on the server a statement whose call has ended.
//
// Closing the client's socket does not stop a statement: the server runs it on, holding its
// connection and its locks, and may still commit it after the caller was told it failed. The
// stopper asks the server instead, with KILL QUERY over a connection of its own (opened on first
// use, then kept), so that the statement ends at once and its connection stays usable.
// Thread-safety: any number of threads may stop statements at once; they take turns on the one
// connection.
#pragma once

#include <chrono>
#include <memory>

#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/sql/dsn.h"

namespace framework::sql {

class Pool;

class StatementStopper {
 public:
  // REQUIRES: `clock` outlives the stopper.
  StatementStopper(const Dsn& dsn, const Clock& clock);
  ~StatementStopper();
  StatementStopper(const StatementStopper&) = delete;
  StatementStopper& operator=(const StatementStopper&) = delete;

  // Asks the server to stop the statement that its connection `connection_id` runs; gives up
  // after `bound`. No error when the server took the request.
  Error Stop(unsigned long connection_id, std::chrono::milliseconds bound);

 private:
  std::unique_ptr<Pool> pool_;  // of one connection
};

}  // namespace framework::sql
