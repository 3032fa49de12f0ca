/*
 * Sets up, runs and tears down a private MariaDB server by driving the installed server, client
 * and admin programs. Start installs a data directory, launches the server through StartServer and
 * Launch, then has CreateDatabase make the database and the TCP account. Administrative SQL goes
 * over the Unix socket as the operating system user, without a password; the account in
 * data_source_ is for TCP clients. Files of the server live under dir_, so the process must end
 * before that directory is removed.
 */
#include "testing/mariadb.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "testing/files.h"

namespace testing_support {
namespace {

using framework::Error;
using namespace std::chrono_literals;

// Where Debian's mariadb-server and mariadb-client put their programs.
constexpr const char* kInstallDb = "/usr/bin/mariadb-install-db";
constexpr const char* kServer = "/usr/sbin/mariadbd";
constexpr const char* kClient = "/usr/bin/mariadb";
constexpr const char* kAdmin = "/usr/bin/mariadb-admin";

constexpr auto kReadyTimeout = 60s;
constexpr auto kStopTimeout = 60s;
constexpr std::size_t kMaxSocketPath = 107;  // sun_path holds 108 bytes with the final NUL
constexpr const char* kAccount = "test";
// The redo log defaults to 96 MiB per server; tests need far less.
constexpr const char* kLogFileSize = "--innodb-log-file-size=16M";

framework::Result<std::string> CurrentUserName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the id has no entry, so both are checked.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return Error::New("mariadb: no user name for the current user id");
  }
  return std::string(found->pw_name);
}

// The name is pasted between backquotes in SQL and into the data source without escaping, so this
// check must reject everything that could end the quoting, such as a backquote.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// 32 hex digits need no escaping in the places the password is pasted into: an SQL string, an
// option file and the data source, where ':' and '@' are separators.
std::string RandomPassword() {
  std::random_device random;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string password;
  for (int i = 0; i < 32; ++i) password += "0123456789abcdef"[digit(random)];
  return password;
}

}  // namespace

framework::Result<std::unique_ptr<MariaDb>> MariaDb::Start(const std::string& database) {
  if (!IsPlainName(database)) {
    return Error::New("mariadb: database name must be 1 to 64 of [A-Za-z0-9_]: " + database);
  }
  auto user = CurrentUserName();
  if (!user.ok()) return user.error();

  // The constructor is private, so make_unique cannot be used. From here on each early return
  // destroys db, whose destructor stops a started server and removes the directory.
  std::unique_ptr<MariaDb> db(new MariaDb());
  db->database_ = database;
  db->os_user_ = user.value();
  db->dir_ = MakeTempDir("mariadb");
  if (db->dir_.empty()) return Error::New("mariadb: cannot make a temp directory");
  db->socket_ = db->dir_ + "/mysql.sock";
  if (db->socket_.size() > kMaxSocketPath) {
    return Error::New("mariadb: socket path too long (set TMPDIR shorter): " + db->socket_);
  }

  // A server starting removes every "#sql" file in its temp directory, so servers that share one
  // (the system's) destroy each other's temporary tables while they install or start.
  db->tmp_dir_ = db->dir_ + "/tmp";
  std::error_code made;
  if (!std::filesystem::create_directory(db->tmp_dir_, made)) {
    return Error::New("mariadb: cannot make " + db->tmp_dir_ + ": " + made.message());
  }
  // The install gives the --user account a login by socket, which SocketLogin relies on. It has to
  // finish before the server first opens the data directory.
  auto installed = RunToEnd(
      kInstallDb, {"--no-defaults", "--datadir=" + db->dir_ + "/data", "--user=" + db->os_user_,
                   "--skip-test-db", "--auth-root-authentication-method=socket", kLogFileSize,
                   "--tmpdir=" + db->tmp_dir_});
  if (!installed.ok()) return installed.error();
  if (Error error = db->StartServer()) return error;
  if (Error error = db->CreateDatabase()) return error;
  return db;
}

framework::Error MariaDb::StartServer() {
  // Launch stores each port it tries in port_, so after success port_ is the port of the attempt
  // that worked.
  auto started = StartOnFreePort([&](int port) { return Launch(port); });
  if (!started.ok()) return started.error();
  server_ = std::move(started).value();
  return {};
}

PortAttempt MariaDb::Launch(int port) {
  const std::string log = dir_ + "/mysql.log";
  port_ = port;
  // Restart launches onto the same log file, which the server appends to. This size marks where
  // the lines of this launch begin, so that an address error from an earlier one is not taken for
  // a new one.
  const std::size_t logged_before = ReadFile(log).size();
  auto process = Process::Start(
      kServer, {"--no-defaults", "--datadir=" + dir_ + "/data", "--socket=" + socket_,
                "--pid-file=" + dir_ + "/mysql.pid", "--port=" + std::to_string(port),
                "--bind-address=127.0.0.1", "--skip-name-resolve", "--user=" + os_user_,
                "--log-error=" + log, "--character-set-server=utf8mb4", kLogFileSize,
                "--tmpdir=" + tmp_dir_});
  if (!process.ok()) return {nullptr, Error::New("mariadb: " + process.error().Text())};
  return AwaitServer(
      std::move(process).value(), port,
      [&] {
        return RunToEnd(kAdmin,
                        {"--no-defaults", "--socket=" + socket_, "--user=" + os_user_, "ping"})
            .ok();
      },
      {"mariadb", log, logged_before, "Address already in use"}, kReadyTimeout);
}

void MariaDb::StopServer() {
  // Null when Start failed before a server ran, or when a Restart could not launch one.
  if (!server_) return;
  server_->Signal(SIGTERM);  // mariadbd's clean shutdown
  server_->Wait(kStopTimeout);
  server_.reset();  // kills it if it has not ended by now
}

// server_ stays set after the process has ended; StopServer resets it later, from Restart or the
// destructor.
void MariaDb::Kill() {
  server_->Signal(SIGKILL);
  server_->Wait(kStopTimeout);
}

framework::Error MariaDb::Restart() {
  StopServer();
  // Must be the old port, because data_source_ and the client option file contain it. On failure
  // server_ stays null, and the destructor then only removes the directory.
  PortAttempt restarted = Launch(port_);
  if (!restarted.process) return restarted.error;
  server_ = std::move(restarted.process);
  return {};
}

framework::Error MariaDb::CreateDatabase() {
  const std::string password = RandomPassword();
  const std::string account = std::string("'") + kAccount + "'@'127.0.0.1'";
  auto created = RunClient(
      SocketLogin(), "CREATE DATABASE `" + database_ + "` CHARACTER SET utf8mb4; CREATE USER " +
                         account + " IDENTIFIED BY '" + password + "'; GRANT ALL PRIVILEGES ON `" +
                         database_ + "`.* TO " + account + ";");
  if (!created.ok()) return created.error();

  // Proves the data source's account and port before any test relies on them. The option file
  // lies in the temp directory, which only this user can read.
  const std::string options = dir_ + "/client.cnf";
  WriteFile(options, "[client]\nprotocol=TCP\nhost=127.0.0.1\nport=" + std::to_string(port_) +
                         "\nuser=" + kAccount + "\npassword=" + password +
                         "\ndatabase=" + database_ + "\n");
  auto answered = RunClient({"--defaults-file=" + options}, "SELECT 1;");
  if (!answered.ok()) return answered.error();
  // Set only after the login over TCP has worked, so a filled data source is one that has
  // answered.
  data_source_ = std::string(kAccount) + ":" + password +
                 "@tcp(127.0.0.1:" + std::to_string(port_) + ")/" + database_;
  return {};
}

MariaDb::~MariaDb() {
  // Before the removal, so that the server does not write into a directory being deleted.
  StopServer();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

framework::Error MariaDb::ExecuteFile(const std::string& path) const {
  std::ifstream file(path);
  if (!file) return framework::Error::New("cannot read " + path);
  std::stringstream sql;
  sql << file.rdbuf();
  return Execute(sql.str()).error();
}

framework::Result<std::string> MariaDb::Execute(std::string_view sql) const {
  std::vector<std::string> options = SocketLogin();
  options.push_back("--database=" + database_);
  return RunClient(std::move(options), sql);
}

std::vector<std::string> MariaDb::SocketLogin() const {
  return {"--no-defaults", "--socket=" + socket_, "--user=" + os_user_};
}

// The caller's options go first because the client accepts --no-defaults and --defaults-file only
// at the head of its arguments. Batch mode gives the tab-separated, escaped rows, and leaving out
// the column names keeps the output to data alone.
framework::Result<std::string> MariaDb::RunClient(std::vector<std::string> options,
                                                  std::string_view sql) const {
  options.insert(options.end(), {"--default-character-set=utf8mb4", "--batch",
                                 "--skip-column-names", "--execute=" + std::string(sql)});
  return RunToEnd(kClient, options);
}

}  // namespace testing_support
