// InsertGroup: single-row inserts of one statement shape, sent together while one is running.
//
// An insert that finds none of the group's statements running is sent at once, as the single-row
// statement `head` + `row`. Inserts that arrive while one runs wait; when it returns, the first of
// them sends its own row and those of up to `max_rows` - 1 others as one multi-row statement
// (`head` + `row`, `row`, ...), through the handle, under its own span, until the latest deadline
// of the statement's callers and cancelled by none of them: the end of one call never stops the
// rows of the others. So a lone insert is never delayed, and a busy caller population sends
// fewer, larger statements. A statement holds a power of two of rows, or `max_rows`: a handle
// that keeps its statements then keeps a few texts instead of one per number of rows; the rows
// left over go with the next one.
//
// Each caller is answered only after the statement holding its row has returned, with that
// statement's outcome for its row, even when its own call has ended meanwhile: when a statement
// of several rows fails, each of its callers sends its row again alone, under its own call
// context, so that one bad row (a duplicate key) fails its own caller only. A caller whose context
// ends while it waits is taken out of the group and answered with its context's error; its row is
// never sent after that. One log line, duration, span and breaker outcome per statement sent, as
// every statement of the handle has.
// A grouped row's result counts one row affected and carries its statement's last insert id.
// Thread-safety: any number of threads may insert at once. The group's lock is never held while
// a statement runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/sql/sql_conn.h"
#include "framework/sql/value.h"

namespace framework::sql {

class InsertGroup {
 public:
  // `head`: "insert into t (a, b) values "; `row`: the marks of one row, "(?, ?)".
  // REQUIRES: `conn` outlives the group; max_rows >= 1.
  InsertGroup(std::shared_ptr<SqlConn> conn, std::string head, std::string row, size_t max_rows);
  InsertGroup(const InsertGroup&) = delete;
  InsertGroup& operator=(const InsertGroup&) = delete;

  // Inserts one row. REQUIRES: `row` holds one argument per mark of the row.
  Result<ExecResult> Insert(const CallContext& ctx, SqlConn::Args row);

 private:
  struct Waiter;

  // Sends the rows of `leader` and of the waiters it took, answers them and hands the group to
  // the next waiter.
  void Send(Waiter& leader);
  // The context of a statement of several rows: the leader's annotations, the latest deadline of
  // its callers (none when one has none), and no caller's cancellation.
  static CallContext GroupContext(const Waiter& leader);
  // Moves up to max_rows - 1 waiters whose calls go on from the queue into `leader`'s statement,
  // answering those whose calls have ended. REQUIRES: mu_ is held.
  void Gather(Waiter& leader);
  // The first waiter of the queue, taken off it; null when its call has ended, which answers it
  // with the context's error. REQUIRES: mu_ is held; the queue is not empty.
  Waiter* PopGoingOn();

  const std::shared_ptr<SqlConn> conn_;
  const std::string head_;
  const std::string row_;
  const std::string single_;  // head_ + row_
  const size_t max_rows_;

  Mutex mu_;
  bool running_ = false;  // a statement of the group is being sent
  std::deque<Waiter*> queue_;
};

}  // namespace framework::sql
