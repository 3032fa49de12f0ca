#include "framework/sql/connection.h"

#include <errno.h>
#include <fmt/format.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/sql/escape_table.h"
#include "framework/sql/log_text.h"
#include "framework/sql/statement_stopper.h"

namespace framework::sql {
namespace {

constexpr unsigned long kMinCellBuffer = 32;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// The client's handles, freed however the code that holds them ends.
struct ResultFree {
  void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using OwnedResult = std::unique_ptr<MYSQL_RES, ResultFree>;
struct StatementClose {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
using OwnedStatement = std::unique_ptr<MYSQL_STMT, StatementClose>;

bool ClientError(unsigned int number) {
  return (number >= 2000 && number < 3000) || (number >= 5000 && number < 6000);
}

unsigned int Seconds(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(duration).count();
  return static_cast<unsigned int>(std::clamp<int64_t>(seconds, 0, int64_t{86400} * 365));
}

std::string_view CharsetOf(std::string_view collation) {
  return collation.substr(0, collation.find('_'));
}

// Host and port of a tcp address "host:port" or "[v6]:port".
std::pair<std::string, unsigned int> SplitAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned int port = 3306;
  if (colon != std::string::npos) port = std::atoi(address.c_str() + colon + 1);
  return {host, port};
}

}  // namespace

Error CheckSupported(const Dsn& dsn) {
  if (dsn.allow_old_passwords) {
    return Error::New("invalid DSN: allowOldPasswords is not supported by this client");
  }
  if (dsn.server_pub_key) {
    return Error::New("invalid DSN: unknown server public key name: " + *dsn.server_pub_key);
  }
  if (dsn.parse_time && dsn.loc != "UTC") {
    return Error::New("invalid DSN: parseTime is supported with loc=UTC only");
  }
  if (dsn.max_allowed_packet < 0) {
    return Error::New("invalid DSN: maxAllowedPacket must not be negative");
  }
  if (dsn.protocol != "tcp" && dsn.protocol != "tcp4" && dsn.protocol != "tcp6" &&
      dsn.protocol != "unix") {
    return Error::New("invalid DSN: network '" + dsn.protocol + "' is not supported");
  }
  return {};
}

// How long a statement that was asked to stop gets to answer, the stop itself included, before
// its connection is given up; and how long a statement's close may wait to be sent.
constexpr auto kStopGrace = std::chrono::seconds(2);

// One statement's use of the connection: the wake-up registered with the call context, and the
// waits of the client's calls, which come back to this exchange through the client's I/O wait
// hook on the calling thread.
class Connection::Exchange {
 public:
  Exchange(Connection& connection, const CallContext& ctx)
      : connection_(connection), ctx_(ctx), outer_(current) {
    registration_ = connection_.wakeup_->Arm(ctx);
    current = this;
  }
  // The next statement on this connection starts with the wake-up clear.
  ~Exchange() {
    current = outer_;
    registration_.Reset();
    connection_.wakeup_->Clear();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Makes a call of the client that begins on a quiet connection (nothing of an earlier call is
  // left to read). When the context has ended already, nothing is sent and the connection stays
  // sound. `call` gives true when the client's call succeeded.
  template <typename Call>
  Error Start(Call call) {
    if (!cut_off_ && ctx_.Done()) return ctx_.Err();
    return Drive(call);
  }

  // Makes a call of the client that goes on with an exchange under way; when the context has
  // ended, what the server sends would be left unread, so the connection is broken. The
  // context's error when it ended before or during the call, unless the call completed all the
  // same.
  template <typename Call>
  Error Drive(Call call) {
    if (!cut_off_ && ctx_.Done()) cut_off_ = ctx_.Err();
    if (!cut_off_ && !call() && !cut_off_ && stopping_) {
      // The server stopped the statement for the end of the call: an answer that leaves the
      // connection in order, unless the client itself failed.
      if (ClientError(mysql_errno(mysql()))) connection_.broken_ = true;
      return ctx_.Err();
    }
    if (cut_off_) connection_.broken_ = true;
    return cut_off_;
  }

  // Makes a call of the client that sends without awaiting a reply (closing a statement), even
  // when the context has ended, so that the server lets go of what it holds.
  template <typename Call>
  void Send(Call call) {
    if (cut_off_) return;
    socket_only_until_ = std::chrono::steady_clock::now() + kStopGrace;
    call();
    socket_only_until_.reset();
    if (cut_off_) connection_.broken_ = true;
  }

  MYSQL* mysql() const { return connection_.mysql_; }

  // The client's I/O wait hook: readiness of `fd` (>0), the client's own time limit `timeout_ms`
  // passed (0; none when not above 0), or -1 with the call broken off when the context of the
  // exchange on this thread ends. Outside an exchange (closing) it waits on the socket alone.
  static int Wait(my_socket fd, my_bool is_read, int timeout_ms) {
    const short wanted = is_read ? POLLIN : POLLOUT;
    const int limit = timeout_ms > 0 ? timeout_ms : -1;
    if (current == nullptr) {
      pollfd socket = {fd, wanted, 0};
      int count;
      do {
        count = poll(&socket, 1, limit);
      } while (count < 0 && errno == EINTR);
      if (count == 0) errno = ETIMEDOUT;
      return count;
    }
    return current->Await(fd, wanted, limit);
  }

 private:
  int Await(int fd, short wanted, int limit) {
    pollfd fds[2] = {{fd, wanted, 0}, {connection_.wakeup_->Fd(), POLLIN, 0}};
    for (;;) {
      if (cut_off_ || connection_.broken_) return CutOff();
      if (!socket_only_until_ && ctx_.Done() && !BeginStop()) return CutOff();
      int timeout = limit;
      bool bounded_by_us = false;
      std::optional<Clock::Duration> remaining;
      if (socket_only_until_) {
        remaining = *socket_only_until_ - std::chrono::steady_clock::now();
        if (*remaining <= Clock::Duration::zero()) return CutOff();
      } else {
        remaining = ctx_.Remaining();
      }
      if (remaining) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*remaining).count();
        const int bound = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
        if (timeout < 0 || bound < timeout) {
          timeout = bound;
          bounded_by_us = true;
        }
      }
      // Once the context has ended its wake-up stays readable: only the socket is watched then.
      const int count = poll(fds, socket_only_until_ ? 1 : 2, timeout);
      if (count < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[0].revents != 0) return 1;
      if (count == 0 && !bounded_by_us) {
        errno = ETIMEDOUT;
        return 0;
      }
    }
  }

  // The context ended while a call waited: asks the server to stop the statement, then awaits
  // its answer on the socket alone. False when that cannot be: the call is then cut off.
  bool BeginStop() {
    const unsigned long id = mysql_thread_id(mysql());
    if (connection_.stopper_ == nullptr || id == 0) return false;
    stopping_ = true;
    socket_only_until_ = std::chrono::steady_clock::now() + kStopGrace;
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace) / 2;
    return !connection_.stopper_->Stop(id, bound);
  }

  int CutOff() {
    if (!cut_off_) {
      cut_off_ = ctx_.Done() ? ctx_.Err() : Error::New("sql: the server took nothing for 2 s");
    }
    errno = ECANCELED;
    return -1;
  }

  static thread_local Exchange* current;

  Connection& connection_;
  const CallContext& ctx_;
  Exchange* const outer_;
  DoneRegistration registration_;
  Error cut_off_;          // the call was broken off, and the connection with it
  bool stopping_ = false;  // the server was asked to stop the statement
  // While set, waits look at the socket alone, until then: the statement is being stopped, or a
  // call is sent whatever the context.
  std::optional<std::chrono::steady_clock::time_point> socket_only_until_;
};

thread_local Connection::Exchange* Connection::Exchange::current = nullptr;

Connection::Connection(const Dsn& dsn, Clock::TimePoint now, StatementStopper* stopper)
    : dsn_(dsn), stopper_(stopper), opened_at_(now) {}

Connection::~Connection() {
  if (mysql_ != nullptr) {
    if (broken_) mariadb_cancel(mysql_);
    mysql_close(mysql_);
  }
}

Result<std::unique_ptr<Connection>> Connection::Open(const CallContext& ctx, const Dsn& dsn,
                                                     Clock::TimePoint now,
                                                     StatementStopper* stopper) {
  InitLibrary();
  std::unique_ptr<Connection> connection(new Connection(dsn, now, stopper));
  auto wakeup = ContextWakeup::New();
  if (!wakeup.ok()) return wakeup.error();
  connection->wakeup_ = std::move(wakeup).value();
  connection->mysql_ = mysql_init(nullptr);
  if (connection->mysql_ == nullptr) return Error::New("mysql: out of memory");
  if (Error failed = connection->Connect(ctx)) return failed;
  if (Error failed = connection->SetUp(ctx)) return failed;
  return connection;
}

Error Connection::Connect(const CallContext& ctx) {
  MYSQL* m = mysql_;
  // The library reads the hook as an untyped pointer.
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, reinterpret_cast<void*>(&Exchange::Wait));
  const std::string charset(CharsetOf(dsn_.collation));
  mysql_options(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (dsn_.max_allowed_packet > 0) {
    const unsigned long packet = static_cast<unsigned long>(dsn_.max_allowed_packet);
    mysql_options(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  }
  const unsigned int local_files = dsn_.allow_all_files ? 1 : 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_files);
  const my_bool cleartext = dsn_.allow_cleartext_passwords ? 1 : 0;
  mysql_options(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &cleartext);
  if (!dsn_.allow_native_passwords) {
    const char* allowed = dsn_.allow_cleartext_passwords
                              ? "client_ed25519,caching_sha2_password,sha256_password,"
                                "mysql_clear_password,dialog"
                              : "client_ed25519,caching_sha2_password,sha256_password";
    mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH, allowed);
  }
  const unsigned int connect_seconds = Seconds(dsn_.timeout);
  if (connect_seconds > 0) mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_seconds);
  const unsigned int read_seconds = Seconds(dsn_.read_timeout);
  if (read_seconds > 0) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_seconds);
  const unsigned int write_seconds = Seconds(dsn_.write_timeout);
  if (write_seconds > 0) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_seconds);
  const bool tls_fallback = dsn_.tls == TlsMode::kPreferred || dsn_.allow_fallback_to_plaintext;
  if (dsn_.tls != TlsMode::kOff) {
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    const my_bool enforce = tls_fallback ? 0 : 1;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    const my_bool verify = dsn_.tls == TlsMode::kVerify ? 1 : 0;
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }

  unsigned long flags = 0;
  if (dsn_.client_found_rows) flags |= CLIENT_FOUND_ROWS;
  if (dsn_.multi_statements) flags |= CLIENT_MULTI_STATEMENTS;
  const bool unix_socket = dsn_.protocol == "unix";
  const auto address = unix_socket ? std::pair<std::string, unsigned int>{"localhost", 0}
                                   : SplitAddress(dsn_.address);
  const std::string& host = address.first;
  const unsigned int port = address.second;
  const char* database = dsn_.database.empty() ? nullptr : dsn_.database.c_str();
  MYSQL* connected = nullptr;
  Exchange exchange(*this, ctx);
  Error stopped = exchange.Start([&] {
    connected =
        mysql_real_connect(m, host.c_str(), dsn_.user.c_str(), dsn_.password.c_str(), database,
                           port, unix_socket ? dsn_.address.c_str() : nullptr, flags);
    return connected != nullptr;
  });
  if (stopped) return stopped;
  if (connected == nullptr) {
    broken_ = true;
    return ServerError();
  }
  return {};
}

Error Connection::SetUp(const CallContext& ctx) {
  Exchange exchange(*this, ctx);
  if (dsn_.collation != Dsn{}.collation) {
    const std::string names =
        fmt::format("SET NAMES {} COLLATE {}", CharsetOf(dsn_.collation), dsn_.collation);
    if (auto done = RunText(exchange, names, nullptr); !done.ok()) return done.error();
  }
  std::string others;
  for (const auto& [name, value] : dsn_.variables) {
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
      last = done.ok() ? Error() : done.error();
      if (done.ok() || broken_ || comma == std::string_view::npos) break;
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
                                   std::span<const Value> args, ResultTable* rows) {
  Exchange exchange(*this, ctx);
  if (args.empty()) return RunText(exchange, query, rows);
  if (!dsn_.interpolate_params) return RunPrepared(exchange, query, args, rows);
  auto text = Interpolate(query, args);
  if (!text.ok()) return text.error();
  return RunText(exchange, text.value(), rows);
}

Error Connection::Ping(const CallContext& ctx) {
  Exchange exchange(*this, ctx);
  int failed = 0;
  if (Error stopped = exchange.Start([&] { return (failed = mysql_ping(mysql_)) == 0; })) {
    return stopped;
  }
  return failed != 0 ? ServerError() : Error();
}

bool Connection::LooksAlive() const {
  if (broken_) return false;
  // One non-blocking look, which leaves any byte in place: an idle connection has nothing to read.
  char byte = 0;
  const ssize_t got = recv(mysql_get_socket(mysql_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

namespace {

// A result column's name, with `columnsWithAlias` prefixed by its table's alias.
std::string ColumnName(const MYSQL_FIELD& field, bool with_alias) {
  std::string name;
  if (with_alias && field.table != nullptr && field.table[0] != '\0') {
    name = field.table;
    name += '.';
  }
  name += field.name;
  return name;
}

void ReadStoredResult(MYSQL_RES* result, bool with_alias, ResultTable& rows) {
  const unsigned int count = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  rows.columns.clear();
  rows.cells.clear();
  for (unsigned int i = 0; i < count; ++i) {
    rows.columns.push_back(ColumnName(fields[i], with_alias));
  }
  rows.cells.reserve(mysql_num_rows(result) * count);
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    for (unsigned int i = 0; i < count; ++i) {
      if (row[i] == nullptr) {
        rows.cells.emplace_back();
      } else {
        rows.cells.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
}

bool IsDateTime(enum_field_types type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_TIMESTAMP ||
         type == MYSQL_TYPE_NEWDATE;
}

// "YYYY-MM-DD[ HH:MM:SS[.frac]]" as RFC 3339 in UTC, fraction without trailing zeros.
std::string Rfc3339(const std::string& text) {
  if (text.size() < 10) return text;
  std::string out = text.substr(0, 10) + "T";
  if (text.size() >= 19) {
    out += text.substr(11, 8);
    if (text.size() > 20) {
      std::string fraction = text.substr(20);
      while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
      if (!fraction.empty()) out += "." + fraction;
    }
  } else {
    out += "00:00:00";
  }
  return out + "Z";
}

void TimesAsRfc3339(MYSQL_RES* result, ResultTable& rows) {
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  const size_t count = rows.columns.size();
  for (size_t i = 0; i < rows.cells.size(); ++i) {
    auto& cell = rows.cells[i];
    if (cell && IsDateTime(fields[i % count].type)) *cell = Rfc3339(*cell);
  }
}

}  // namespace

Result<ExecResult> Connection::RunText(Exchange& exchange, std::string_view query,
                                       ResultTable* rows) {
  MYSQL* m = exchange.mysql();
  int failed = 0;
  Error stopped = exchange.Start(
      [&] { return (failed = mysql_real_query(m, query.data(), query.size())) == 0; });
  if (stopped) return stopped;
  if (failed != 0) return ServerError();
  ExecResult result;
  bool first = true;
  while (true) {
    if (mysql_field_count(m) == 0) {
      if (first) {
        result.last_insert_id = static_cast<int64_t>(mysql_insert_id(m));
        result.rows_affected = static_cast<int64_t>(mysql_affected_rows(m));
      }
    } else {
      OwnedResult stored;
      stopped = exchange.Drive([&] {
        stored.reset(mysql_store_result(m));
        return stored != nullptr;
      });
      if (stopped) return stopped;
      if (stored == nullptr) return ServerError();
      if (first && rows != nullptr) {
        ReadStoredResult(stored.get(), dsn_.columns_with_alias, *rows);
        if (dsn_.parse_time) TimesAsRfc3339(stored.get(), *rows);
      }
    }
    first = false;
    if (!mysql_more_results(m)) break;
    int next = 0;
    stopped = exchange.Drive([&] { return (next = mysql_next_result(m)) <= 0; });
    if (stopped) return stopped;
    if (next > 0) return ServerError();
  }
  return result;
}

namespace {

// Storage for bound arguments that must stay put while the statement executes.
struct BoundArguments {
  explicit BoundArguments(std::span<const Value> args)
      : binds(args.size()), numbers(args.size()), reals(args.size()), times(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& bind = binds[i];
      std::visit(
          [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
              Text(bind, value);
            } else if constexpr (std::is_same_v<T, NullString>) {
              if (value.Valid) {
                Text(bind, value.String);
              } else {
                bind.buffer_type = MYSQL_TYPE_NULL;
              }
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool>) {
              numbers[i] = static_cast<long long>(value);
              bind.buffer_type = MYSQL_TYPE_LONGLONG;
              bind.buffer = &numbers[i];
            } else if constexpr (std::is_same_v<T, double>) {
              reals[i] = value;
              bind.buffer_type = MYSQL_TYPE_DOUBLE;
              bind.buffer = &reals[i];
            } else {
              Calendar(times[i], value);
              bind.buffer_type = MYSQL_TYPE_DATETIME;
              bind.buffer = &times[i];
            }
          },
          args[i]);
    }
  }

  static void Text(MYSQL_BIND& bind, const std::string& text) {
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = const_cast<char*>(text.data());
    bind.buffer_length = text.size();
  }

  static void Calendar(MYSQL_TIME& out, Time time) {
    const auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(time);
    const auto day = std::chrono::floor<std::chrono::days>(micros);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(micros - day);
    out.year = static_cast<int>(date.year());
    out.month = static_cast<unsigned>(date.month());
    out.day = static_cast<unsigned>(date.day());
    out.hour = clock.hours().count();
    out.minute = clock.minutes().count();
    out.second = clock.seconds().count();
    out.second_part = clock.subseconds().count();
    out.time_type = MYSQL_TIMESTAMP_DATETIME;
  }

  std::vector<MYSQL_BIND> binds;
  std::vector<long long> numbers;
  std::vector<double> reals;
  std::vector<MYSQL_TIME> times;
};

// Buffers that one fetched row of a prepared statement lands in, every column as text.
struct RowBuffers {
  RowBuffers(const MYSQL_FIELD* fields, unsigned int count)
      : binds(count), data(count), lengths(count), nulls(count), errors(count) {
    for (unsigned int i = 0; i < count; ++i) {
      data[i].resize(std::max<unsigned long>(fields[i].max_length, kMinCellBuffer) + 1);
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = data[i].data();
      binds[i].buffer_length = data[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
      binds[i].error = &errors[i];
    }
  }

  std::vector<MYSQL_BIND> binds;
  std::vector<std::vector<char>> data;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
};

}  // namespace

Result<ExecResult> Connection::RunPrepared(Exchange& exchange, std::string_view query,
                                           std::span<const Value> args, ResultTable* rows) {
  OwnedStatement owned(mysql_stmt_init(exchange.mysql()));
  if (owned == nullptr) return ServerError();
  MYSQL_STMT* const stmt = owned.get();
  // The statement's own outcome stands whatever becomes of its close, which frees the handle in
  // any case.
  auto finish = [&](Result<ExecResult> outcome) -> Result<ExecResult> {
    if (!broken_) {
      exchange.Send([&] {
        if (mysql_stmt_close(owned.release()) != 0) broken_ = true;
      });
    }
    owned.reset();  // a close that was not sent frees the handle all the same
    return outcome;
  };

  int failed = 0;
  Error stopped = exchange.Start(
      [&] { return (failed = mysql_stmt_prepare(stmt, query.data(), query.size())) == 0; });
  if (stopped) return finish(stopped);
  if (failed != 0) return finish(StatementError(stmt));
  if (mysql_stmt_param_count(stmt) != args.size()) {
    return finish(Error::New(fmt::format("sql: the statement takes {} arguments, {} given",
                                         mysql_stmt_param_count(stmt), args.size())));
  }
  BoundArguments bound(args);
  if (mysql_stmt_bind_param(stmt, bound.binds.data()) != 0) return finish(StatementError(stmt));
  stopped = exchange.Start([&] { return (failed = mysql_stmt_execute(stmt)) == 0; });
  if (stopped) return finish(stopped);
  if (failed != 0) return finish(StatementError(stmt));

  const OwnedResult meta(mysql_stmt_result_metadata(stmt));
  if (meta == nullptr) {
    ExecResult result;
    result.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
    result.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
    return finish(result);
  }
  const my_bool update_max_length = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max_length);
  stopped = exchange.Drive([&] { return (failed = mysql_stmt_store_result(stmt)) == 0; });
  if (stopped || failed != 0) return finish(stopped ? stopped : StatementError(stmt));
  ResultTable table;
  const unsigned int count = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  for (unsigned int i = 0; i < count; ++i) {
    table.columns.push_back(ColumnName(fields[i], dsn_.columns_with_alias));
  }
  RowBuffers buffers(fields, count);
  Error fetch_error;
  if (mysql_stmt_bind_result(stmt, buffers.binds.data()) != 0) {
    fetch_error = StatementError(stmt);
  }
  while (!fetch_error) {
    const int fetched = mysql_stmt_fetch(stmt);
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1) {
      fetch_error = StatementError(stmt);
      break;
    }
    for (unsigned int i = 0; i < count; ++i) {
      if (buffers.nulls[i]) {
        table.cells.emplace_back();
        continue;
      }
      std::string cell(buffers.lengths[i], '\0');
      if (buffers.lengths[i] <= buffers.binds[i].buffer_length) {
        std::memcpy(cell.data(), buffers.data[i].data(), buffers.lengths[i]);
      } else {
        MYSQL_BIND whole{};
        whole.buffer_type = MYSQL_TYPE_STRING;
        whole.buffer = cell.data();
        whole.buffer_length = cell.size();
        mysql_stmt_fetch_column(stmt, &whole, i, 0);
      }
      if (dsn_.parse_time && IsDateTime(fields[i].type)) cell = Rfc3339(cell);
      table.cells.emplace_back(std::move(cell));
    }
  }
  if (fetch_error) return finish(fetch_error);
  if (rows != nullptr) *rows = std::move(table);
  return finish(ExecResult{});
}

namespace {

// Quoting of a text of ASCII bytes as the client library does it for a connection that takes
// backslash escapes: in every character set a client can use, each of these bytes is a character
// of its own. Bytes of 0x80 and above may belong to a multi-byte character and are refused.
constexpr EscapeTable kAsciiQuoting = EscapeTable()
                                          .Replace('\0', "\\0")
                                          .Replace('\n', "\\n")
                                          .Replace('\r', "\\r")
                                          .Replace('\x1a', "\\Z")
                                          .Replace('"', "\\\"")
                                          .Replace('\'', "\\'")
                                          .Replace('\\', "\\\\")
                                          .Refuse(0x80, 0xFF);

}  // namespace

Result<std::string> Connection::Interpolate(std::string_view query, std::span<const Value> args) {
  unsigned int status = 0;
  mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status);
  const bool backslash_escapes = (status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) == 0;
  // Most texts are ASCII and are escaped here; others go to the client library, which knows the
  // connection's character set.
  auto quoted = [this, backslash_escapes](std::string& out, std::string_view text) {
    const size_t at = out.size() + 1;
    out.push_back('\'');
    if (backslash_escapes && kAsciiQuoting.Append(out, text)) {
      out.push_back('\'');
      return;
    }
    out.resize(at + text.size() * 2 + 2);
    const unsigned long size = mysql_real_escape_string(mysql_, out.data() + at, text.data(),
                                                        static_cast<unsigned long>(text.size()));
    out.resize(at + size);
    out.push_back('\'');
  };
  return Substitute(query, args, [&](std::string& out, const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      quoted(out, *text);
    } else if (const auto* nullable = std::get_if<NullString>(&value)) {
      if (nullable->Valid) {
        quoted(out, nullable->String);
      } else {
        out += "NULL";
      }
    } else {
      AppendValue(out, value);
    }
  });
}

Error Connection::ServerError() {
  return Classify(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

Error Connection::StatementError(MYSQL_STMT* stmt) {
  return Classify(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Error Connection::Classify(unsigned int number, const char* state, const char* message) {
  const int code = static_cast<int>(number);
  if (ClientError(number) || number == 0) {
    broken_ = true;
    return Error::WithDetail(
        {ErrorDetail::Kind::kMysql, code},
        message != nullptr && message[0] != '\0' ? message : "mysql: unknown error");
  }
  // A read-only server (1290) or transaction (1792): the caller asked to be moved elsewhere.
  if (dsn_.reject_read_only && (number == 1290 || number == 1792)) broken_ = true;
  const std::string text = state == nullptr || state[0] == '\0'
                               ? fmt::format("Error {}: {}", number, message)
                               : fmt::format("Error {} ({}): {}", number, state, message);
  return Error::WithDetail({ErrorDetail::Kind::kMysql, code}, text);
}

}  // namespace framework::sql
