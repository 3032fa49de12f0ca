#include "framework/sql/sql_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/logging/test_writer.h"
#include "framework/sql/pool_registry.h"
#include "framework/telemetry/metric_registry.h"
#include "framework/telemetry/service_families.h"
#include "framework/telemetry/test_lines.h"
#include "testing/mariadb.h"

namespace framework::sql {
namespace {

using logging::Kind;
using telemetry::testing::Contents;
using namespace std::chrono_literals;

struct Row {
  std::string Id;
  NullString Name;
  static const FieldMap<Row>& Fields() {
    static const FieldMap<Row> kFields{{"id", &Row::Id}, {"name", &Row::Name}};
    return kFields;
  }
};

struct Connected {
  std::string Id;
  static const FieldMap<Connected>& Fields() {
    static const FieldMap<Connected> kFields{{"id", &Connected::Id}};
    return kFields;
  }
};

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

int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// The number of a "name<TAB>value" line of the client's output.
int StatusValue(const std::string& line) { return std::stoi(line.substr(line.find('\t') + 1)); }

class SqlConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing_support::MariaDb::Start("sqltest");
    ASSERT_TRUE(started.ok()) << started.error().Text();
    db_ = started.value().release();
    telemetry::DeclareServiceFamilies();
    telemetry::EnableCollection();
  }
  static void TearDownTestSuite() { delete db_; }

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
  int round = 0;
  for (const std::string suffix : {"", "?interpolateParams=true"}) {
    SCOPED_TRACE(suffix);
    ++round;
    SqlConn conn(db_->DataSource() + suffix);
    auto sink = logging::testing::Collect();
    const std::string id = "it's-" + std::to_string(round);
    auto inserted = conn.Exec(CallContext::Background(),
                              "insert into modes (id, name) values (?, ?)", {id, NullString{}});
    ASSERT_TRUE(inserted.ok()) << inserted.error().Text();
    EXPECT_EQ(inserted.value().rows_affected, 1);
    ASSERT_TRUE(conn.Exec(CallContext::Background(), "insert into modes (id, name) values (?, ?)",
                          {std::string("b\\\"\n") + std::to_string(round), NullString{"", true}})
                    .ok());

    std::vector<Row> rows;
    Error failed = conn.QueryRows(CallContext::Background(), rows,
                                  "select id, n, name from modes where id in (?, ?) order by name",
                                  {id, std::string("b\\\"\n") + std::to_string(round)});
    ASSERT_FALSE(failed) << failed.Text();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Id, id);
    EXPECT_EQ(rows[0].Name, NullString{});
    EXPECT_EQ(rows[1].Name, (NullString{"", true}));

    Row row;
    EXPECT_TRUE(conn.QueryRow(CallContext::Background(), row,
                              "select id, name from modes where id = ?", {std::string("none")})
                    .Is(ErrNotFound()));
    std::vector<Row> none;
    EXPECT_FALSE(conn.QueryRows(CallContext::Background(), none,
                                "select id, name from modes where id = ?", {std::string("none")}));
    EXPECT_TRUE(none.empty());

    const auto info = Contents(sink, Kind::kInfo);
    ASSERT_EQ(info.size(), 5u);
    EXPECT_EQ(info[0], "sql exec: insert into modes (id, name) values ('it\\'s-" +
                           std::to_string(round) + "', { false})");
    EXPECT_EQ(info[2].rfind("sql query: select id, n, name", 0), 0u) << info[2];
    EXPECT_TRUE(Contents(sink, Kind::kError).empty());
  }
}

TEST_F(SqlConnTest, ReadingRowsFailsOnNullTextsAndMissingColumns) {
  ASSERT_TRUE(db_->Execute("create table nulls (id varchar(20) null, name varchar(20) null);"
                           "insert into nulls values (NULL, 'x')")
                  .ok());
  SqlConn conn(db_->DataSource());
  auto sink = logging::testing::Collect();
  std::vector<Row> rows;
  Error failed = conn.QueryRows(CallContext::Background(), rows, "select name, id from nulls");
  EXPECT_EQ(failed.Text(),
            "sql: Scan error on column index 1, name \"id\": converting NULL to string is "
            "unsupported");
  Row row;
  EXPECT_EQ(conn.QueryRow(CallContext::Background(), row, "select name from nulls").Text(),
            "not matching destination to scan");
  EXPECT_TRUE(Contents(sink, Kind::kError).empty());
}

TEST_F(SqlConnTest, DuplicateKeysAreServerErrorsThatTheBreakerAccepts) {
  ASSERT_TRUE(db_->Execute("create table dup (id varchar(20) primary key, name varchar(20))").ok());
  SqlConn conn(db_->DataSource());
  auto sink = logging::testing::Collect();
  ASSERT_TRUE(conn.Exec(CallContext::Background(), "insert into dup values (?, ?)",
                        {std::string("k"), std::string("first")})
                  .ok());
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

TEST_F(SqlConnTest, ADeadlineOrCancellationCutsTheStatementAndItsConnectionIsNotReused) {
  SqlConn conn(db_->DataSource() + "?deadline");
  const std::string before = ConnectionId(conn);
  const auto ctx = CallContext::Background().WithTimeout(100ms);
  std::vector<Row> rows;
  EXPECT_TRUE(conn.QueryRows(ctx, rows, "select sleep(5) as id").Is(ErrDeadlineExceeded()));
  const std::string after = ConnectionId(conn);
  EXPECT_NE(before, after);

  const auto cancelled = CallContext::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelled.Cancel();
  });
  EXPECT_TRUE(conn.Exec(cancelled, "select sleep(?)", {int64_t{5}}).error().Is(ErrCanceled()));
  canceller.join();
  EXPECT_NE(ConnectionId(conn), after);
}

TEST_F(SqlConnTest, AConnectionTheServerClosedIsReplacedBeforeUse) {
  SqlConn conn(db_->DataSource() + "?closed-by-server");
  const std::string first = ConnectionId(conn);
  ASSERT_TRUE(db_->Execute("kill " + first).ok());
  std::this_thread::sleep_for(50ms);  // lets the server's close reach the pooled socket
  const std::string second = ConnectionId(conn);
  EXPECT_NE(second, first);
}

TEST_F(SqlConnTest, ServerDownLogsWithoutCredentialsThenTheBreakerRefuses) {
  const std::string port = std::to_string(ClosedPort());
  SqlConn conn("admin:s3cret@tcp(127.0.0.1:" + port + ")/db");
  auto sink = logging::testing::Collect();
  const double refusals = CounterValue("sql_client_requests_error_total", "Exec", "breaker");
  Error last;
  int connection_errors = 0;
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
  ASSERT_EQ(static_cast<int>(errors.size()), connection_errors);
  const std::string prefix = "Error on getting sql instance of tcp(127.0.0.1:" + port + ")/db: ";
  EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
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
  for (int i = 0; i < 200; ++i) {
    callers.emplace_back([&] {
      if (conn.Exec(CallContext::Background(), "select sleep(?)", {0.2}).error()) {
        ++failures;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  auto pool = GetPool(CallContext::Background(), dsn);
  ASSERT_TRUE(pool.ok());
  EXPECT_LE(pool.value()->Count().most_open, 64);
  EXPECT_GE(pool.value()->Count().most_open, 2);
  // The server's own count, over the baseline, which includes the test client asking.
  auto used = db_->Execute("show global status like 'Max_used_connections'");
  ASSERT_TRUE(used.ok()) << used.error().Text();
  EXPECT_LE(StatusValue(used.value()), baseline + 64) << used.value();
}

}  // namespace
}  // namespace framework::sql
