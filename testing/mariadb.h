// A private MariaDB server for the tests of one binary, started from Debian's mariadb-server.
//
// Start() makes a temp directory, creates a data directory in it (mariadb-install-db), starts
// mariadbd on a free loopback port with its socket in that directory (again on a fresh port when
// another process takes the first before the server binds it), waits (bounded) until it listens
// and answers, and creates one database with an account that may do anything in it. The account's
// password is random per server. The destructor stops the server and removes the directory.
//
// Start a server once per test binary (a suite's SetUpTestSuite) and give each test its own table:
// a start costs seconds. If the test binary dies without running the destructor, the server and
// its directory are left behind.
// Thread-safety: after Start, the accessors and Execute may be used from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/error.h"
#include "testing/process.h"

namespace testing_support {

class MariaDb {
 public:
  // REQUIRES: `database` is 1 to 64 characters of [A-Za-z0-9_]; anything else is an error.
  static framework::Result<std::unique_ptr<MariaDb>> Start(const std::string& database = "test");
  ~MariaDb();
  MariaDb(const MariaDb&) = delete;
  MariaDb& operator=(const MariaDb&) = delete;

  // "user:password@tcp(127.0.0.1:PORT)/database". Start has already logged in with it over TCP.
  const std::string& DataSource() const { return data_source_; }
  const std::string& SocketPath() const { return socket_; }
  const std::string& Database() const { return database_; }
  int Port() const { return port_; }
  // The server's process, for tests that stop it for a while (SIGSTOP, SIGCONT).
  pid_t Pid() const { return server_->Pid(); }
  // The temp directory holding the data, the socket and the server's log (mysql.log).
  const std::string& Directory() const { return dir_; }

  // Ends the server at once (SIGKILL), as a crash would: its connections drop, its data directory
  // stays as the crash left it. Returns once the process is gone.
  void Kill();
  // Stops the server cleanly, unless Kill has ended it, and starts it again on the same port,
  // socket and data directory (InnoDB recovers what was committed), waiting (bounded) until it
  // answers. The account and database are kept; every connection the server had is gone, and so
  // is every statement prepared on them. Fails when the server cannot start there, e.g. another
  // process took the port meanwhile.
  framework::Error Restart();

  // Runs `sql` (one statement or several, each ended by ';') in Database() with full rights,
  // through the mariadb client over the socket. Gives the client's output: one line per row,
  // fields separated by tabs, no header, NULL written as NULL, tab, newline and backslash escaped
  // as \t, \n and \\. A failing statement gives an error with the server's message; statements
  // before it stay done. The text must fit in one program argument (128 KiB).
  framework::Result<std::string> Execute(std::string_view sql) const;
  // Runs the statements of the file at `path` (a table declaration, say) as Execute does.
  framework::Error ExecuteFile(const std::string& path) const;

 private:
  MariaDb() = default;
  framework::Error StartServer();
  // Starts mariadbd on `port` and waits until it answers.
  PortAttempt Launch(int port);
  void StopServer();
  framework::Error CreateDatabase();
  // Runs the mariadb client with `options` (the first of them picks the option files) and `sql`.
  framework::Result<std::string> RunClient(std::vector<std::string> options,
                                           std::string_view sql) const;
  std::vector<std::string> SocketLogin() const;

  std::string dir_;
  std::string tmp_dir_;  // the server's own temp directory
  std::string socket_;
  std::string database_;
  std::string os_user_;
  std::string data_source_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace testing_support
