/*
 * Runs SqlConn against a MariaDB server that is started once and shared by the whole suite, and,
 * for failing log-ins, against loopback ports where no database answers. A test sends statements
 * through SqlConn, then checks the outcome from other sides: the log lines caught by a sink, the
 * metric counters, or the server's own state, asked through the separate client behind
 * db_->Execute. Since server, pools and counters outlive a single test, tests create tables under
 * names of their own, add a distinct suffix to the data source name where they need a pool to
 * themselves, and compare counters with a baseline read beforehand.
 */
#include "framework/sql/sql_conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "framework/logging/test_writer.h"
#include "framework/sql/kept_statements.h"
#include "framework/sql/pool.h"
#include "framework/sql/pool_registry.h"
#include "framework/sql/span_hook.h"
#include "framework/telemetry/metric_registry.h"
#include "framework/telemetry/service_families.h"
#include "framework/telemetry/sql_client_hooks.h"
#include "framework/telemetry/test_lines.h"
#include "testing/mariadb.h"
#include "testing/process.h"

namespace framework::sql {
namespace {

using logging::Kind;
using telemetry::testing::Contents;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Columns are matched to fields by name, not by position, so a query may list them in another
// order or select extra ones. Id is plain text and cannot take NULL; Name can, and keeps NULL
// apart from an empty text.
struct Row {
  std::string Id;
  NullString Name;
  static const FieldMap<Row>& Fields() {
    static const FieldMap<Row> kFields{{"id", &Row::Id}, {"name", &Row::Name}};
    return kFields;
  }
};

// For queries that return only an id: reading them into Row would fail, because its name field
// would have no column.
struct Connected {
  std::string Id;
  static const FieldMap<Connected>& Fields() {
    static const FieldMap<Connected> kFields{{"id", &Connected::Id}};
    return kFields;
  }
};

// Returns the first series of the family whose command and error labels fit. Other labels are
// ignored, and a series that lacks one of the two labels counts as fitting. A counter that was
// never touched reads as 0, so callers can take a baseline before the first event.
double CounterValue(const std::string& family, const std::string& command,
                    const std::string& error) {
  for (const auto& collected : telemetry::Metrics().Collect()) {
    if (collected.name != family) continue;
    for (const auto& metric : collected.metric) {
      bool match = true;
      for (const auto& label : metric.label) {
        if (label.name == "command") match = match && label.value == command;
        if (label.name == "error") match = match && label.value == error;
      }
      if (match) return metric.counter.value;
    }
  }
  return 0;
}

// The number of a "name<TAB>value" line of the client's output.
int StatusValue(const std::string& line) { return std::stoi(line.substr(line.find('\t') + 1)); }

// Owns the one server of the suite. A failed start leaves db_ null, which the delete in
// TearDownTestSuite tolerates.
class SqlConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing_support::MariaDb::Start("sqltest");
    ASSERT_TRUE(started.ok()) << started.error().Text();
    // Ownership passes from the smart pointer to the static member here; TearDownTestSuite gives
    // it back.
    db_ = started.value().release();
    telemetry::DeclareServiceFamilies();
    telemetry::EnableCollection();
  }
  static void TearDownTestSuite() { delete db_; }

  // Tells which server connection a call ran on. While calls come one after the other, equal ids
  // before and after an event mean that the pooled connection was kept, and the id is also what
  // the server's kill statement takes. A failure is recorded but does not end the calling test.
  std::string ConnectionId(SqlConn& conn) {
    Connected row;
    Error failed = conn.QueryRow(CallContext::Background(), row, "select connection_id() as id");
    EXPECT_FALSE(failed) << failed.Text();
    return row.Id;
  }

  static testing_support::MariaDb* db_;
};

testing_support::MariaDb* SqlConnTest::db_ = nullptr;

// Both ways of sending arguments: prepared on the server, and quoted into the text by the client.
TEST_F(SqlConnTest, StatementsReadAndWriteInBothArgumentModes) {
  ASSERT_TRUE(db_->Execute("create table modes (id varchar(20) primary key, name varchar(20) null,"
                           " n int null)")
                  .ok());
  // Both modes write to the same table, so the round number keeps their primary keys apart.
  int round = 0;
  for (const std::string suffix : {"", "?interpolateParams=true"}) {
    SCOPED_TRACE(suffix);
    ++round;
    SqlConn conn(db_->DataSource() + suffix);
    auto sink = logging::testing::Collect();
    // The apostrophe has to be escaped when the client quotes the argument into the text, and
    // again in the log line checked below.
    const std::string id = "it's-" + std::to_string(round);
    auto inserted = conn.Exec(CallContext::Background(),
                              "insert into modes (id, name) values (?, ?)", {id, NullString{}});
    ASSERT_TRUE(inserted.ok()) << inserted.error().Text();
    EXPECT_EQ(inserted.value().rows_affected, 1);
    // A valid but empty name, as opposed to the NULL of the first row; the two must still differ
    // when read back.
    ASSERT_TRUE(conn.Exec(CallContext::Background(), "insert into modes (id, name) values (?, ?)",
                          {std::string("b\\\"\n") + std::to_string(round), NullString{"", true}})
                    .ok());

    std::vector<Row> rows;
    // The column n has no field in Row and is skipped. Ordering by name puts NULL before the empty
    // text, which fixes which row is rows[0].
    Error failed = conn.QueryRows(CallContext::Background(), rows,
                                  "select id, n, name from modes where id in (?, ?) order by name",
                                  {id, std::string("b\\\"\n") + std::to_string(round)});
    ASSERT_FALSE(failed) << failed.Text();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Id, id);
    EXPECT_EQ(rows[0].Name, NullString{});
    EXPECT_EQ(rows[1].Name, (NullString{"", true}));

    // Finding nothing is an error for a single-row read, but a plain empty result for QueryRows
    // below.
    Row row;
    EXPECT_TRUE(conn.QueryRow(CallContext::Background(), row,
                              "select id, name from modes where id = ?", {std::string("none")})
                    .Is(ErrNotFound()));
    std::vector<Row> none;
    EXPECT_FALSE(conn.QueryRows(CallContext::Background(), none,
                                "select id, name from modes where id = ?", {std::string("none")}));
    EXPECT_TRUE(none.empty());

    const auto info = Contents(sink, Kind::kInfo);
    // Two inserts and three reads: a statement is logged once, also when it finds no row.
    ASSERT_EQ(info.size(), 5u);
    // The NULL argument is logged as its empty text followed by its valid flag, hence "{ false}".
    EXPECT_EQ(info[0], "sql exec: insert into modes (id, name) values ('it\\'s-" +
                           std::to_string(round) + "', { false})");
    EXPECT_EQ(info[2].rfind("sql query: select id, n, name", 0), 0u) << info[2];
    EXPECT_TRUE(Contents(sink, Kind::kError).empty());
  }
}

// Every byte that quoting escapes, texts beyond ASCII and bytes that are not UTF-8 come back as
// they were sent, and in both modes the server finds the row by the same text.
TEST_F(SqlConnTest, TextsComeBackByteForByteInBothArgumentModes) {
  // The varbinary columns store and compare raw bytes; a text column would apply a character set
  // to the malformed sequences. The mode column separates the two rounds: without it the second
  // round would find the first round's row as well, two instead of one.
  ASSERT_TRUE(db_->Execute("create table texts (mode varchar(40), id varbinary(64),"
                           " name varbinary(64) null)")
                  .ok());
  // The s suffix keeps the first text whole: as a plain C string it would end at its NUL byte,
  // after "nul".
  const std::string texts[] = {
      "nul\0 lf\n cr\r sub\x1a dq\" sq' bs\\ end"s,
      "caf\xC3\xA9 'quoted' \\ back",
      "half \xC3 and \xE2\x82 \\' after",
      "\\",
      "",
  };
  for (const std::string suffix : {"", "?interpolateParams=true"}) {
    SCOPED_TRACE(suffix);
    SqlConn conn(db_->DataSource() + suffix);
    auto sink = logging::testing::Collect();
    for (const auto& text : texts) {
      auto inserted = conn.Exec(CallContext::Background(),
                                "insert into texts (mode, id, name) values (?, ?, ?)",
                                {suffix, text, NullString{text, true}});
      ASSERT_TRUE(inserted.ok()) << inserted.error().Text();
      std::vector<Row> rows;
      Error failed =
          conn.QueryRows(CallContext::Background(), rows,
                         "select id, name from texts where mode = ? and id = ?", {suffix, text});
      ASSERT_FALSE(failed) << failed.Text();
      ASSERT_EQ(rows.size(), 1u) << text;
      EXPECT_EQ(rows[0].Id, text);
      EXPECT_EQ(rows[0].Name, (NullString{text, true}));
    }
  }
}

// What the data source name sets on each new connection, and how values come back.
TEST_F(SqlConnTest, ConnectionsAreSetUpAsTheDataSourceNameSays) {
  // The id and name are the values expected back; an empty id marks the case in which no column
  // matches a field.
  struct Case {
    std::string params;
    std::string query;
    std::vector<Value> args;
    std::string id, name;
  };
  // In the first case the unknown character set is passed over and the next in the list is used.
  // The %27 is an encoded quote, so that sql_mode arrives as a quoted SQL string, and the expected
  // name is that mode directly followed by the autocommit value OFF. In the parseTime cases the
  // fraction .500 loses its trailing zeros, and a bare date gains midnight.
  const Case cases[] = {
      {"?charset=nosuch,latin1&sql_mode=%27ANSI_QUOTES%27&autocommit=0",
       "select @@character_set_client as id, concat(@@sql_mode, @@autocommit) as name",
       {},
       "latin1",
       "ANSI_QUOTESOFF"},
      {"?collation=utf8mb4_bin",
       "select @@collation_connection as id, ? as name",
       {std::string("x")},
       "utf8mb4_bin",
       "x"},
      {"?parseTime=true",
       "select cast('2024-01-02 03:04:05.500' as datetime(3)) as id, cast('2024-01-02' as date) as "
       "name",
       {},
       "2024-01-02T03:04:05.5Z",
       "2024-01-02T00:00:00Z"},
      {"?parseTime=true",
       "select cast(? as datetime) as id, 'b' as name",
       {std::string("2024-05-06 07:08:09")},
       "2024-05-06T07:08:09Z",
       "b"},
      {"?columnsWithAlias=true",
       "select t.id as id, t.id as name from (select 'v' as id) t",
       {},
       "",
       ""},
  };
  auto sink = logging::testing::Collect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    SqlConn conn(db_->DataSource() + c.params);
    Row row;
    Error failed = conn.QueryRow(CallContext::Background(), row, c.query, c.args);
    // With columnsWithAlias the table alias becomes part of the column name. The read then
    // succeeds but leaves the row as it was, unlike a query with too few columns, which fails in
    // the next test.
    if (c.id.empty()) {
      // Columns named t.id and t.name match no field.
      EXPECT_EQ(failed.Text(), "") << failed.Text();
      EXPECT_EQ(row.Id, "");
      continue;
    }
    ASSERT_FALSE(failed) << failed.Text();
    EXPECT_EQ(row.Id, c.id);
    EXPECT_EQ(row.Name, (NullString{c.name, true}));
  }
}

TEST_F(SqlConnTest, ReadingRowsFailsOnNullTextsAndMissingColumns) {
  ASSERT_TRUE(db_->Execute("create table nulls (id varchar(20) null, name varchar(20) null);"
                           "insert into nulls values (NULL, 'x')")
                  .ok());
  SqlConn conn(db_->DataSource());
  auto sink = logging::testing::Collect();
  std::vector<Row> rows;
  // The message counts columns from 0 in the order of the query, not of the table: id is selected
  // second and so has index 1.
  Error failed = conn.QueryRows(CallContext::Background(), rows, "select name, id from nulls");
  EXPECT_EQ(failed.Text(),
            "sql: Scan error on column index 1, name \"id\": converting NULL to string is "
            "unsupported");
  Row row;
  EXPECT_EQ(conn.QueryRow(CallContext::Background(), row, "select name from nulls").Text(),
            "not matching destination to scan");
  // The server ran both statements without trouble; failing to fit the result into a row is
  // returned to the caller, not logged as an error.
  EXPECT_TRUE(Contents(sink, Kind::kError).empty());
}

TEST_F(SqlConnTest, DuplicateKeysAreServerErrorsThatTheBreakerAccepts) {
  ASSERT_TRUE(db_->Execute("create table dup (id varchar(20) primary key, name varchar(20))").ok());
  SqlConn conn(db_->DataSource());
  auto sink = logging::testing::Collect();
  ASSERT_TRUE(conn.Exec(CallContext::Background(), "insert into dup values (?, ?)",
                        {std::string("k"), std::string("first")})
                  .ok());
  // Enough repeats for a breaker that counted these as failures to start refusing. A refusal would
  // carry another text and so fail the comparison in the loop.
  for (int i = 0; i < 60; ++i) {
    auto again = conn.Exec(CallContext::Background(), "insert into dup values (?, ?)",
                           {std::string("k"), std::string("again")});
    ASSERT_FALSE(again.ok());
    ASSERT_EQ(again.error().Text(), "Error 1062 (23000): Duplicate entry 'k' for key 'PRIMARY'");
  }
  const auto errors = Contents(sink, Kind::kError);
  ASSERT_EQ(errors.size(), 60u);
  EXPECT_EQ(errors[0],
            "stmt: insert into dup values ('k', 'again'), error: Error 1062 (23000): Duplicate "
            "entry 'k' for key 'PRIMARY'");
  EXPECT_EQ(db_->Execute("select name from dup").value(), "first\n");
}

// What a tracer would see: one span per statement, ended OK also when a single-row read finds no
// row, with the error otherwise.
class RecordingHook : public SpanHook {
 public:
  // The flag and the error are independent: a read that finds no row ends with ok set and still
  // carries its error text.
  struct Ended {
    std::string method;
    std::string error;
    bool ok;
  };
  std::unique_ptr<StatementSpan> Start(const CallContext&, std::string_view method) override {
    class Span : public StatementSpan {
     public:
      // The span keeps a reference to the hook, so the hook must outlive it. Records are appended
      // without a lock, in the order in which spans end, which suits statements run from one
      // thread.
      Span(RecordingHook& hook, std::string method) : hook_(hook), method_(std::move(method)) {}
      void End(const Error& outcome, bool ok) override {
        hook_.ended.push_back({method_, outcome.Text(), ok});
      }

     private:
      RecordingHook& hook_;
      std::string method_;
    };
    return std::make_unique<Span>(*this, std::string(method));
  }
  std::vector<Ended> ended;
};

TEST_F(SqlConnTest, EveryStatementGoesThroughTheSpanHook) {
  SqlConn conn(db_->DataSource() + "?spans");
  RecordingHook hook;
  // The hook is set for the whole process, not for this conn, and points to a local variable.
  SetSpanHook(&hook);
  Row row;
  std::vector<Row> rows;
  (void)conn.QueryRow(CallContext::Background(), row,
                      "select 'a' as id, 'b' as name from dual where 1 = 0");
  (void)conn.QueryRows(CallContext::Background(), rows, "select 'a' as id, 'b' as name");
  (void)conn.Exec(CallContext::Background(), "select no_such_column");
  // Cleared before the first ASSERT, which may leave the test early: later statements would
  // otherwise call a hook that no longer exists.
  SetSpanHook(nullptr);
  ASSERT_EQ(hook.ended.size(), 3u);
  EXPECT_EQ(hook.ended[0].method, "QueryRow");
  EXPECT_TRUE(hook.ended[0].ok);
  EXPECT_EQ(hook.ended[0].error, "sql: no rows in result set");
  EXPECT_EQ(hook.ended[1].method, "QueryRows");
  EXPECT_TRUE(hook.ended[1].ok);
  EXPECT_EQ(hook.ended[2].method, "Exec");
  EXPECT_FALSE(hook.ended[2].ok);
  EXPECT_EQ(hook.ended[2].error, "Error 1054 (42S22): Unknown column 'no_such_column' in 'SELECT'");
}

// A caller that went away is not the database's fault; a deadline that passed may be.
TEST_F(SqlConnTest, TheBreakerCountsCancellationAsSuccessAndPassedDeadlinesAsFailures) {
  SqlConn cancelled_calls(db_->DataSource() + "?cancelled");
  const auto cancelled = CallContext::Background().WithCancel();
  cancelled.Cancel();
  // An open breaker would answer with its own error instead of ErrCanceled, so 60 matching answers
  // show that cancellations do not add up to a refusal.
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(
        cancelled_calls.Exec(cancelled, "select ?", {int64_t{1}}).error().Is(ErrCanceled()));
  }

  SqlConn late_calls(db_->DataSource() + "?late");
  ASSERT_TRUE(late_calls.Exec(CallContext::Background(), "select 1").ok());  // opens the pool
  // A timeout of zero has already passed when the call begins, so the loop collects failures
  // without waiting.
  const auto late = CallContext::Background().WithTimeout(std::chrono::nanoseconds(0));
  Error last;
  // Stops at the first refusal. If the breaker lets 200 late calls through, the last error is
  // still the passed deadline and the check below fails.
  for (int i = 0; i < 200 && !last.Is(resilience::ErrBreakerOpen()); ++i) {
    last = late_calls.Exec(late, "select ?", {int64_t{1}}).error();
  }
  EXPECT_TRUE(last.Is(resilience::ErrBreakerOpen())) << last.Text();
}

TEST_F(SqlConnTest, ADeadlineOrCancellationEndsALongStatementEarly) {
  SqlConn conn(db_->DataSource() + "?deadline");
  // Each statement sleeps 5 seconds on the server; the call must end long before that.
  const auto since = [](auto started) { return std::chrono::steady_clock::now() - started; };
  // The call should end after about 100 ms; the limit of 4 s leaves room for a slow machine but
  // stays below the 5 s that the full sleep would take.
  const auto ctx = CallContext::Background().WithTimeout(100ms);
  std::vector<Row> rows;
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn.QueryRows(ctx, rows, "select sleep(5) as id").Is(ErrDeadlineExceeded()));
  EXPECT_LT(since(started), 4s);

  const auto cancelled = CallContext::Background().WithCancel();
  // Exec blocks this thread, so the cancellation has to come from another one, delayed so that the
  // statement is likely to be running by then.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.Cancel();
  });
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(conn.Exec(cancelled, "select sleep(?)", {int64_t{5}}).error().Is(ErrCanceled()));
  EXPECT_LT(since(started), 4s);
  canceller.join();
  EXPECT_FALSE(ConnectionId(conn).empty()) << "the handle goes on working";
}

// A connection cut off in the middle of a statement (no stopper to end it cleanly) is closed when
// it goes back to the pool: it neither waits idle nor keeps a place under the cap.
TEST_F(SqlConnTest, AConnectionCutOffMidStatementLeavesThePool) {
  auto dsn = ParseDsn(db_->DataSource());
  ASSERT_TRUE(dsn.ok()) << dsn.error().Text();
  // Built directly rather than through SqlConn, because the test needs a pool without a stopper
  // and a look at its counts.
  Pool pool(dsn.value(), {}, SystemClock(), /*stop_abandoned=*/false);
  {
    auto lease = pool.Acquire(CallContext::Background());
    ASSERT_TRUE(lease.ok()) << lease.error().Text();
    const auto ctx = CallContext::Background().WithTimeout(100ms);
    EXPECT_TRUE(
        lease.value()->Run(ctx, "select sleep(5)", {}, nullptr).error().Is(ErrDeadlineExceeded()));
    ASSERT_TRUE(lease.value()->Broken());
    // A broken connection still takes up its place while it is leased; it is given up only when
    // the lease ends with this block.
    EXPECT_EQ(pool.Count().open, 1);
  }
  EXPECT_EQ(pool.Count().idle, 0);
  EXPECT_EQ(pool.Count().open, 0);
}

// A call that ends while its statement waits for a lock: the statement is stopped on the server,
// so it never lands, and its connection stays in order for the next statement. A call that had
// ended before its statement was sent sends nothing, and keeps its connection too.
TEST_F(SqlConnTest, AnEndedCallStopsItsStatementOnTheServerAndKeepsItsConnection) {
  ASSERT_TRUE(db_->Execute("create table stopped (id varchar(20) primary key, n int);"
                           "insert into stopped values ('row', 0);")
                  .ok());
  // The statement must be stoppable both when the server prepared it and when it was sent as text.
  for (const std::string suffix : {"?stop", "?stop&interpolateParams=true"}) {
    SCOPED_TRACE(suffix);
    SqlConn conn(db_->DataSource() + suffix);
    const std::string before = ConnectionId(conn);
    // Holds the row lock for 2 s from a separate session, then rolls back, so the holder itself
    // never changes n.
    std::thread holder([] {
      (void)db_->Execute(
          "begin; select n from stopped where id = 'row' for update; do sleep(2); rollback;");
    });
    // Once the sleep shows up in the process list, the select before it has finished and the lock
    // is held. An update sent earlier could win the row and complete instead of waiting.
    const bool taken = testing_support::Eventually(
        [] {
          auto sleeping = db_->Execute(
              "select count(*) from information_schema.processlist where info = 'do sleep(2)'");
          return sleeping.ok() && sleeping.value() == "1\n";
        },
        5s);
    // The thread must be joined before FAIL leaves the test, since destroying a joinable
    // std::thread ends the process.
    if (!taken) {
      holder.join();
      FAIL() << "the lock was never taken";
    }
    // Far shorter than the 2 s of the lock, so the deadline passes while the update is still
    // waiting.
    const auto late = CallContext::Background().WithTimeout(200ms);
    const Error timed_out =
        conn.Exec(late, "update stopped set n = ? where id = 'row'", {int64_t{1}}).error();
    EXPECT_TRUE(timed_out.Is(ErrDeadlineExceeded())) << timed_out.Text();
    EXPECT_EQ(ConnectionId(conn), before) << "the stopped statement's connection is kept";

    const auto cancelled = CallContext::Background().WithCancel();
    cancelled.Cancel();
    EXPECT_TRUE(conn.Exec(cancelled, "update stopped set n = ? where id = 'row'", {int64_t{2}})
                    .error()
                    .Is(ErrCanceled()));
    EXPECT_TRUE(conn.Exec(cancelled, "update stopped set n = 3 where id = 'row'")
                    .error()
                    .Is(ErrCanceled()));
    EXPECT_EQ(ConnectionId(conn), before) << "nothing was sent, the connection is kept";
    // Waits for the rollback to free the row: only then could an update still queued on the server
    // have gone through. The three updates write 1, 2 and 3, so a wrong value of n tells which one
    // landed.
    holder.join();
    auto n = db_->Execute("select n from stopped");
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(n.value(), "0\n") << "an update whose call ended landed after all";
  }
}

// The log-in waits for the server too: the call's end cuts it long before the client's own
// limits of 10 seconds would. The server hangs before its greeting.
TEST_F(SqlConnTest, ADeadlineOrCancellationCutsTheLogInToAServerThatDoesNotAnswer) {
  const testing_support::LoopbackListener server;
  // Port 0 means that the listener got no port, and the rest would test nothing.
  ASSERT_NE(server.Port(), 0);
  const std::string dsn = "test:secret@tcp(127.0.0.1:" + std::to_string(server.Port()) +
                          ")/db?timeout=10s&readTimeout=10s&writeTimeout=10s";
  SqlConn conn(dsn);
  const auto late = CallContext::Background().WithTimeout(100ms);
  const Error timed_out = conn.Exec(late, "select 1").error();
  EXPECT_TRUE(timed_out.Is(ErrDeadlineExceeded())) << timed_out.Text();

  const auto cancelled = CallContext::Background().WithCancel();
  // The same hanging log-in, now ended by a cancellation from another thread while Exec blocks
  // this one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.Cancel();
  });
  const Error gave_up = conn.Exec(cancelled, "select 1").error();
  canceller.join();
  EXPECT_TRUE(gave_up.Is(ErrCanceled())) << gave_up.Text();
}

TEST_F(SqlConnTest, AConnectionTheServerClosedIsReplacedBeforeUse) {
  SqlConn conn(db_->DataSource() + "?closed-by-server");
  const std::string first = ConnectionId(conn);
  // The connection is idle in the pool at this moment, so no call is there to notice the loss.
  ASSERT_TRUE(db_->Execute("kill " + first).ok());
  std::this_thread::sleep_for(50ms);  // lets the server's close reach the pooled socket
  // ConnectionId also expects its query to succeed, so the replacement has to happen without the
  // caller seeing an error.
  const std::string second = ConnectionId(conn);
  EXPECT_NE(second, first);
}

TEST_F(SqlConnTest, ServerDownLogsWithoutCredentialsThenTheBreakerRefuses) {
  // A port on which nothing listens, so connecting fails at once.
  const std::string port = std::to_string(testing_support::FreeLoopbackPort());
  SqlConn conn("admin:s3cret@tcp(127.0.0.1:" + port + ")/db", telemetry::SqlClientHooks());
  auto sink = logging::testing::Collect();
  // The counter belongs to the process and may already be above 0, hence the comparison with this
  // first reading.
  const double refusals = CounterValue("sql_client_requests_error_total", "Exec", "breaker");
  Error last;
  int connection_errors = 0;
  // The loop ends with the first refusal, which is why the counter may grow by exactly 1 below.
  for (int i = 0; i < 200 && !last.Is(resilience::ErrBreakerOpen()); ++i) {
    last = conn.Exec(CallContext::Background(), "delete from t").error();
    if (!last.Is(resilience::ErrBreakerOpen())) {
      ++connection_errors;
      EXPECT_EQ(last.Find(ErrorDetail::Kind::kMysql), 2002) << last.Text();
    }
  }
  EXPECT_TRUE(last.Is(resilience::ErrBreakerOpen()));
  EXPECT_EQ(last.Text(), "circuit breaker is open");
  EXPECT_EQ(CounterValue("sql_client_requests_error_total", "Exec", "breaker"), refusals + 1);
  const auto errors = Contents(sink, Kind::kError);
  // One error line for each failed connect and none for the refusal, which never got as far as
  // connecting.
  ASSERT_EQ(static_cast<int>(errors.size()), connection_errors);
  // The logged name starts at the protocol: the user and password before the @ are left out.
  const std::string prefix = "Error on getting sql instance of tcp(127.0.0.1:" + port + ")/db: ";
  EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
  // Looks through the lines of every kind, not only the errors.
  for (const auto& line : sink->Lines()) {
    EXPECT_EQ(line.line.find("s3cret"), std::string::npos) << line.line;
    EXPECT_EQ(line.line.find("admin"), std::string::npos) << line.line;
  }
}

TEST_F(SqlConnTest, ThePoolNeverOpensMoreThan64Connections) {
  const std::string dsn = db_->DataSource() + "?pool-bound";
  SqlConn conn(dsn);
  // Pools of the other tests keep their connections open: they are the baseline.
  auto status = db_->Execute("flush status; show global status like 'Threads_connected'");
  ASSERT_TRUE(status.ok()) << status.error().Text();
  const int baseline = StatusValue(status.value());
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  // With at most 64 running at once, 200 calls of 0.2 s need four turns, about 0.8 s. The callers
  // left over must wait for a connection rather than fail.
  for (int i = 0; i < 200; ++i) {
    callers.emplace_back([&] {
      if (conn.Exec(CallContext::Background(), "select sleep(?)", {0.2}).error()) {
        ++failures;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  // Must be the very same name that conn was given, as that is how its pool is found.
  auto pool = GetPool(CallContext::Background(), dsn);
  ASSERT_TRUE(pool.ok());
  EXPECT_LE(pool.value()->Count().most_open, 64);
  // Shows that calls really overlapped; with a single connection in use the upper bound would
  // prove nothing.
  EXPECT_GE(pool.value()->Count().most_open, 2);
  // The server's own count, over the baseline, which includes the test client asking.
  auto used = db_->Execute("show global status like 'Max_used_connections'");
  ASSERT_TRUE(used.ok()) << used.error().Text();
  EXPECT_LE(StatusValue(used.value()), baseline + 64) << used.value();
}

// The server's count of a global status variable, e.g. the statements prepared so far.
int GlobalStatus(const testing_support::MariaDb& db, const std::string& name) {
  auto status = db.Execute("show global status like '" + name + "'");
  EXPECT_TRUE(status.ok()) << status.error().Text();
  return status.ok() ? StatusValue(status.value()) : -1;
}

// One caller after the other runs on one pooled connection: by default every statement is
// prepared and closed again; kept, the connection prepares each text once, holds at most its
// bound of them and closes the ones it drops.
TEST_F(SqlConnTest, KeptStatementsArePreparedOncePerTextWithinTheBoundOfTheConnection) {
  ASSERT_TRUE(db_->Execute("create table kept (id int primary key)").ok());
  constexpr int kRuns = 10;
  // Eight texts more than one connection may keep, so that some have to be dropped.
  constexpr int kTexts = static_cast<int>(KeptStatements::kDefaultBound) + 8;
  // Without keeping, the 10 runs of one insert cost 10 prepares and leave nothing on the server.
  // With it they cost 1, and the connection ends up holding exactly its bound.
  const struct {
    bool keep;
    int prepared_per_text;
    int held;
  } cases[] = {{false, kRuns, 0}, {true, 1, static_cast<int>(KeptStatements::kDefaultBound)}};
  // Goes on counting across both cases, since they insert into the same primary key.
  int next_id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    SqlConn conn(db_->DataSource() + (c.keep ? "?kept-on" : "?kept-off"), {},
                 {.keep_statements = c.keep});
    auto sink = logging::testing::Collect();
    // Both numbers are for the whole server and include other connections. The first counts
    // prepares and only grows; the second is how many statements exist right now.
    const int prepares = GlobalStatus(*db_, "Com_stmt_prepare");
    const int held = GlobalStatus(*db_, "Prepared_stmt_count");
    for (int run = 0; run < kRuns; ++run) {
      auto inserted =
          conn.Exec(CallContext::Background(), "insert into kept values (?)", {int64_t{++next_id}});
      ASSERT_TRUE(inserted.ok()) << inserted.error().Text();
      EXPECT_EQ(inserted.value().rows_affected, 1);
    }
    EXPECT_EQ(GlobalStatus(*db_, "Com_stmt_prepare") - prepares, c.prepared_per_text);
    for (int text = 0; text < kTexts; ++text) {
      std::vector<Connected> rows;
      // The number is part of the text, so each round is a different statement to prepare: "select
      // ? + 3 as id" with the argument 1 gives 4.
      Error failed = conn.QueryRows(CallContext::Background(), rows,
                                    "select ? + " + std::to_string(text) + " as id", {int64_t{1}});
      ASSERT_FALSE(failed) << failed.Text();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].Id, std::to_string(text + 1));
    }
    // Together with the insert, the connection has now seen nine texts more than its bound. A
    // dropped statement that was not closed would show up here as a surplus.
    EXPECT_EQ(GlobalStatus(*db_, "Prepared_stmt_count") - held, c.held);
    EXPECT_EQ(Contents(sink, Kind::kInfo).size(), static_cast<size_t>(kRuns + kTexts));
    // The first id of this case: 10 - 10 + 1 = 1 in the first, 20 - 10 + 1 = 11 in the second.
    EXPECT_EQ(Contents(sink, Kind::kInfo)[0],
              "sql exec: insert into kept values (" + std::to_string(next_id - kRuns + 1) + ")");
  }
}

// The server forgets kept statements when it restarts or loses the connection, and re-checks them
// when their table changes: each time the next statement still succeeds, with one line as always.
TEST_F(SqlConnTest, KeptStatementsOutliveRestartsLostConnectionsAndChangedTables) {
  ASSERT_TRUE(db_->Execute("create table survivors (id int primary key, name varchar(20))").ok());
  SqlConn conn(db_->DataSource() + "?kept-survivors", {}, {.keep_statements = true});
  auto sink = logging::testing::Collect();
  int next_id = 0;
  // Sends the same text each time, so that it meets the kept statement. The id moves on even when
  // an insert fails, which makes the final count come out wrong.
  auto insert = [&] {
    auto inserted =
        conn.Exec(CallContext::Background(), "insert into survivors (id, name) values (?, ?)",
                  {int64_t{++next_id}, std::string("n")});
    EXPECT_TRUE(inserted.ok()) << inserted.error().Text();
  };
  // Puts the statement in place before the first case tries to invalidate it.
  insert();
  const struct {
    const char* name;
    std::function<void()> invalidate;
  } cases[] = {
      {"flush tables", [&] { ASSERT_TRUE(db_->Execute("flush tables").ok()); }},
      {"changed table",
       [&] { ASSERT_TRUE(db_->Execute("alter table survivors add column extra int null").ok()); }},
      {"lost connection",
       [&] {
         // ConnectionId runs through the same conn, so the connection killed is the one that holds
         // the kept insert.
         ASSERT_TRUE(db_->Execute("kill " + ConnectionId(conn)).ok());
         std::this_thread::sleep_for(50ms);  // lets the server's close reach the pooled socket
       }},
      {"restart", [&] { ASSERT_FALSE(db_->Restart()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.invalidate();
    // The first insert meets the invalidated statement, the second the one that took its place.
    insert();
    insert();
  }
  // One insert up front and two for each of the four cases make 9 rows. A retry that ran an insert
  // twice would have hit the primary key.
  EXPECT_EQ(db_->Execute("select count(*) from survivors").value(), std::to_string(next_id) + "\n");
  EXPECT_TRUE(Contents(sink, Kind::kError).empty());
}

}  // namespace
}  // namespace framework::sql
