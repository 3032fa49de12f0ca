// bench_mariadb: a private MariaDB for benchmarks of the whole service, set up as bench_sql sets
// up its own: table `action` from model/action.sql, room for many connections, and commits that
// are logged but not flushed to disk, so that the figures are the service's, not the disk's.
//
//   bench_mariadb
//
// Prints "data source <user:password@tcp(127.0.0.1:PORT)/bench>" once the server answers and
// serves until SIGTERM or SIGINT; then the server stops and its temporary folder is removed.

#include <csignal>
#include <cstdio>

#include "bench/stop_signals.h"
#include "testing/mariadb.h"

int main() {
  // The signals are taken by this thread alone, so that the server is stopped outside a handler.
  const sigset_t stop_signals = bench::BlockStopSignals();

  auto started = testing_support::MariaDb::Start("bench");
  if (!started.ok()) {
    std::fprintf(stderr, "mariadb: %s\n", started.error().Text().c_str());
    return 1;
  }
  const auto& db = *started.value();
  framework::Error ready = db.ExecuteFile(ACTION_SOURCE_DIR "/model/action.sql");
  if (!ready) {
    ready = db.Execute(
                  "set global max_connections = 1000;"
                  "set global innodb_flush_log_at_trx_commit = 0")
                .error();
  }
  if (ready) {
    std::fprintf(stderr, "mariadb: %s\n", ready.Text().c_str());
    return 1;
  }
  std::printf("data source %s\n", db.DataSource().c_str());
  std::fflush(stdout);
  bench::AwaitStopSignal(stop_signals);
  return 0;
}
