/*
 * Opens a client session, configures it and runs statements on it. Open builds the handle, then
 * Connect logs in and SetUp sends the session variables; a failed step returns its error and
 * destroys the half-made connection. Run, Ping and the two opening steps each put an Exchange over
 * the shared session_, which carries the client handle and the broken flag. That flag later
 * decides how the destructor closes and what LooksAlive answers.
 */
#include "framework/sql/connection.h"

#include <errno.h>
#include <fmt/format.h>
#include <mysql.h>
#include <sys/socket.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "framework/core/host_port.h"
#include "framework/sql/client_error.h"
#include "framework/sql/exchange.h"
#include "framework/sql/interpolation.h"
#include "framework/sql/prepared_statement.h"
#include "framework/sql/text_statement.h"

namespace framework::sql {
namespace {

void InitLibrary() {
  static std::once_flag once;
  // mysql_library_init is not thread-safe, so connections opened at the same time must share one
  // call.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// These rules take every text: the address is as the data source name wrote it.
constexpr HostPortRules kDialedTcpAddress{.brackets = HostPortRules::Brackets::kStripped,
                                          .port = HostPortRules::Port::kText,
                                          .port_optional = true};

// Host and port of a tcp address "host:port" or "[v6]:port".
std::pair<std::string, unsigned int> SplitAddress(const std::string& address) {
  HostPort parts = std::get<HostPort>(SplitHostPort(address, kDialedTcpAddress));
  // tcp4 and tcp6 addresses can arrive without a port, since parsing fills it in for tcp only;
  // "db1" gives port 3306.
  const unsigned int port = parts.port ? std::atoi(parts.port->c_str()) : 3306;
  return {std::move(parts.host), port};
}

}  // namespace

Connection::Connection(const Dsn& dsn, Clock::TimePoint now, StatementStopper* stopper)
    : session_(dsn, stopper), opened_at_(now) {}

Connection::~Connection() {
  if (session_.mysql != nullptr) {
    // Cancelling first makes further socket I/O fail, so that mysql_close does not wait on a peer
    // that may no longer answer.
    if (session_.broken) mariadb_cancel(session_.mysql);
    mysql_close(session_.mysql);
  }
}

Result<std::unique_ptr<Connection>> Connection::Open(const CallContext& ctx, const Dsn& dsn,
                                                     Clock::TimePoint now,
                                                     StatementStopper* stopper) {
  InitLibrary();
  std::unique_ptr<Connection> connection(new Connection(dsn, now, stopper));
  auto wakeup = ContextWakeup::New();
  if (!wakeup.ok()) return wakeup.error();
  connection->session_.wakeup = std::move(wakeup).value();
  connection->session_.mysql = mysql_init(nullptr);
  if (connection->session_.mysql == nullptr) return Error::New("mysql: out of memory");
  if (Error failed = connection->Connect(ctx)) return failed;
  if (Error failed = connection->SetUp(ctx)) return failed;
  return connection;
}

Error Connection::Connect(const CallContext& ctx) {
  const Dsn& dsn = session_.dsn;
  MYSQL* m = session_.mysql;
  // Hook and options must be on the handle before mysql_real_connect, which already waits on the
  // socket.
  Exchange::InstallWaitHook(m);
  ApplyOptions(m, dsn);
  const unsigned long flags = ClientFlags(dsn);
  const bool unix_socket = dsn.protocol == "unix";
  // For a Unix socket the address is a path and goes to the connect call's socket argument;
  // "localhost" and port 0 fill the other slots.
  const auto address = unix_socket ? std::pair<std::string, unsigned int>{"localhost", 0}
                                   : SplitAddress(dsn.address);
  const std::string& host = address.first;
  const unsigned int port = address.second;
  const char* database = dsn.database.empty() ? nullptr : dsn.database.c_str();
  MYSQL* connected = nullptr;
  Exchange exchange(session_, ctx);
  Error stopped = exchange.Start([&] {
    connected =
        mysql_real_connect(m, host.c_str(), dsn.user.c_str(), dsn.password.c_str(), database, port,
                           unix_socket ? dsn.address.c_str() : nullptr, flags);
    return connected != nullptr;
  });
  if (stopped) return stopped;
  if (connected == nullptr) {
    // A refused login breaks the session even for a server error that Classify would leave usable,
    // such as 1045 for a wrong password.
    session_.broken = true;
    return ServerError(session_);
  }
  return {};
}

Error Connection::SetUp(const CallContext& ctx) {
  const Dsn& dsn = session_.dsn;
  Exchange exchange(session_, ctx);
  if (dsn.collation != Dsn{}.collation) {
    const std::string names =
        fmt::format("SET NAMES {} COLLATE {}", CharsetOf(dsn.collation), dsn.collation);
    if (auto done = RunText(exchange, names, nullptr); !done.ok()) return done.error();
  }
  std::string others;
  for (const auto& [name, value] : dsn.variables) {
    // Plain variables gather into one statement sent after the loop, such as "SET a=1, b=2", while
    // a charset list is sent at once.
    if (name != "charset") {
      others += others.empty() ? "SET " : ", ";
      others += name;
      others += '=';
      others += value;
      continue;
    }
    Error last;
    std::string_view list = value;
    while (true) {
      const size_t comma = list.find(',');
      const std::string statement = "SET NAMES " + std::string(list.substr(0, comma));
      auto done = RunText(exchange, statement, nullptr);
      // The first accepted name clears `last`, so with "x,utf8" a refused x is forgotten once utf8
      // succeeds. An error remains only when the list runs out or the session breaks.
      last = done.ok() ? Error() : done.error();
      if (done.ok() || session_.broken || comma == std::string_view::npos) break;
      list = list.substr(comma + 1);
    }
    if (last) return last;
  }
  if (!others.empty()) {
    if (auto done = RunText(exchange, others, nullptr); !done.ok()) return done.error();
  }
  return {};
}

Result<ExecResult> Connection::Run(const CallContext& ctx, std::string_view query,
                                   std::span<const Value> args, ResultTable* rows, bool keep) {
  Exchange exchange(session_, ctx);
  // Without arguments the query goes as text even with `keep`, which only the prepared path looks
  // at.
  if (args.empty()) return RunText(exchange, query, rows);
  if (!session_.dsn.interpolate_params) {
    return keep ? RunKept(exchange, kept_, query, args, rows)
                : RunPrepared(exchange, query, args, rows);
  }
  auto text = Interpolate(session_.mysql, query, args);
  if (!text.ok()) return text.error();
  return RunText(exchange, text.value(), rows);
}

Error Connection::Ping(const CallContext& ctx) {
  Exchange exchange(session_, ctx);
  int failed = 0;
  // The lambda tells the exchange whether the ping succeeded and keeps the result for the check
  // below.
  if (Error stopped = exchange.Start([&] { return (failed = mysql_ping(session_.mysql)) == 0; })) {
    return stopped;
  }
  return failed != 0 ? ServerError(session_) : Error();
}

bool Connection::LooksAlive() const {
  if (session_.broken) return false;
  // One non-blocking look, which leaves any byte in place: an idle connection has nothing to read.
  char byte = 0;
  const ssize_t got = recv(mysql_get_socket(session_.mysql), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // recv gives 0 when the peer closed and 1 when a byte is waiting, and both return false. Only
  // "would block" counts as alive, so other socket errors give false too.
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace framework::sql
