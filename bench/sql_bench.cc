// Inserts into table `action`: the service's storage object (ActionModel.Insert through the SQL
// layer: breaker, pool, log text and log line, histogram) against the same inserts made directly
// with MariaDB's C API on one blocking connection per caller, in the same run, on a private
// MariaDB. Each pairing runs at 1, 16 and 64 concurrent callers, with arguments bound to a
// statement prepared, executed and closed per insert, and with arguments quoted into the text by
// the client (interpolateParams=true); the direct side does exactly the same per insert.
//
//   bench_sql [--seconds 2] [--rounds 9] [--callers 1|16|64] [--mode prepared|interpolateParams]
//             [--info-lines off]
//
// --info-lines off drops the statement log lines (level error), to see what they cost.
//
// Log lines go to files in a temporary folder, as the service writes them in file mode.
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/config/service_conf.h"
#include "framework/logging/file_writer.h"
#include "framework/logging/logx.h"
#include "framework/sql/dsn.h"
#include "framework/sql/sql_conn.h"
#include "model/actionmodel.h"
#include "testing/mariadb.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> next_id{0};

model::Action Entry() {
  model::Action a;
  a.Id = "bench-" + std::to_string(next_id.fetch_add(1));
  a.SubjectId = "subject-1";
  a.SubjectName = {"alice", true};
  a.SubjectDescription = {"a user of the platform", true};
  a.SubjectType = {"user", true};
  a.Ip = {"10.0.0.1", true};
  a.SubjectAction = {"login", true};
  a.ObjectId = "object-1";
  a.ObjectName = {"console", true};
  a.ObjectDescription = {"the admin console", true};
  a.RequestUrl = {"/api/v1/login", true};
  a.ExecuteDate = {"2024-05-01 10:00:00", true};
  return a;
}

std::vector<std::string> Texts(const model::Action& a) {
  return {a.Id,
          a.SubjectId,
          a.SubjectName.String,
          a.SubjectDescription.String,
          a.SubjectType.String,
          a.Ip.String,
          a.SubjectAction.String,
          a.ObjectId,
          a.ObjectName.String,
          a.ObjectDescription.String,
          a.RequestUrl.String,
          a.ExecuteDate.String};
}

// Built on first use: the column list is itself a global of another file, so a global built from
// it here could read it before it is set.
const std::string& InsertStatement() {
  static const std::string kInsert = "insert into `action` (" + model::kActionInsertColumns +
                                     ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  return kInsert;
}

// One caller's direct connection.
class Direct {
 public:
  explicit Direct(const testing_support::MariaDb& db) : mysql_(mysql_init(nullptr)) {
    if (!mysql_real_connect(mysql_, "127.0.0.1", "test", Password(db).c_str(),
                            db.Database().c_str(), db.Port(), nullptr, 0)) {
      std::fprintf(stderr, "direct connect: %s\n", mysql_error(mysql_));
      std::exit(1);
    }
  }
  ~Direct() { mysql_close(mysql_); }

  bool InsertPrepared() {
    const auto texts = Texts(Entry());
    const std::string& insert = InsertStatement();
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    bool ok = mysql_stmt_prepare(stmt, insert.data(), insert.size()) == 0;
    MYSQL_BIND binds[12];
    std::memset(binds, 0, sizeof(binds));
    for (size_t i = 0; i < texts.size(); ++i) {
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = const_cast<char*>(texts[i].data());
      binds[i].buffer_length = texts[i].size();
    }
    ok = ok && mysql_stmt_bind_param(stmt, binds) == 0 && mysql_stmt_execute(stmt) == 0;
    mysql_stmt_close(stmt);
    return ok;
  }

  bool InsertText() {
    const auto texts = Texts(Entry());
    const std::string& insert = InsertStatement();
    std::string sql;
    sql.reserve(insert.size() + 512);
    size_t next = 0;
    for (const char c : insert) {
      if (c != '?') {
        sql.push_back(c);
        continue;
      }
      const std::string& text = texts[next++];
      std::string escaped(text.size() * 2 + 1, '\0');
      escaped.resize(mysql_real_escape_string(mysql_, escaped.data(), text.data(), text.size()));
      sql += "'" + escaped + "'";
    }
    return mysql_real_query(mysql_, sql.data(), sql.size()) == 0;
  }

 private:
  static std::string Password(const testing_support::MariaDb& db) {
    auto dsn = framework::sql::ParseDsn(db.DataSource());
    return dsn.ok() ? dsn.value().password : std::string();
  }

  MYSQL* mysql_;
};

// Each side starts on an empty table: a table that grows through the run would make every later
// side insert into a larger tree, past the server's buffer pool, than the side before it.
void EmptyTable(const testing_support::MariaDb& db) {
  if (auto emptied = db.Execute("truncate table `action`"); !emptied.ok()) {
    std::fprintf(stderr, "truncate: %s\n", emptied.error().Text().c_str());
    std::exit(1);
  }
}

struct Figures {
  double per_sec = 0;
  double cpu_us = 0;  // this process's CPU time (every thread, user and system) per insert
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec);
  return seconds + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `callers` threads for `seconds`, each calling `insert(thread)` in a loop.
template <typename Insert>
Figures Rate(int callers, double seconds, Insert insert) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const double cpu_start = CpuSeconds();
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (insert(t)) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  if (failed.load() > 0) std::fprintf(stderr, "%llu inserts failed\n", (unsigned long long)failed);
  const double count = static_cast<double>(std::max<uint64_t>(done.load(), 1));
  return {count / elapsed, cpu * 1e6 / count};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int rounds = 9;
  int only_callers = 0;
  std::string only_mode;
  bool info_lines = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--callers") == 0) only_callers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mode") == 0) only_mode = argv[i + 1];
    if (std::strcmp(argv[i], "--info-lines") == 0)
      info_lines = std::strcmp(argv[i + 1], "off") != 0;
  }
  auto started = testing_support::MariaDb::Start("bench");
  if (!started.ok()) {
    std::fprintf(stderr, "mariadb: %s\n", started.error().Text().c_str());
    return 1;
  }
  const auto& db = *started.value();
  if (framework::Error created = db.ExecuteFile(ACTION_SOURCE_DIR "/model/action.sql")) {
    std::fprintf(stderr, "table: %s\n", created.Text().c_str());
    return 1;
  }

  // Both sides hold up to 64 connections per pairing, and the pools of earlier pairings stay open.
  // The log is written at commit but not flushed to disk: the figures are the clients' costs, not
  // the disk's.
  if (auto raised = db.Execute("set global max_connections = 1000;"
                               "set global innodb_flush_log_at_trx_commit = 0");
      !raised.ok()) {
    std::fprintf(stderr, "max_connections: %s\n", raised.error().Text().c_str());
    return 1;
  }

  const std::string logs = db.Directory() + "/logs";
  framework::config::LogConf conf;
  conf.Rotation = "daily";
  auto writer = framework::logging::NewFileWriter(conf, logs, {});
  if (!writer.ok()) {
    std::fprintf(stderr, "log files: %s\n", writer.error().Text().c_str());
    return 1;
  }
  framework::logging::logx::SetWriter(std::move(writer).value());
  if (!info_lines) framework::logging::logx::SetLevel(framework::logging::Level::kError);

  for (const bool interpolate : {false, true}) {
    const char* mode = interpolate ? "interpolateParams" : "prepared";
    if (!only_mode.empty() && only_mode != mode) continue;
    auto storage = model::NewActionModel(
        framework::sql::NewMysql(db.DataSource() + (interpolate ? "?interpolateParams=true" : "")));
    for (const int callers : {1, 16, 64}) {
      if (only_callers != 0 && callers != only_callers) continue;
      std::vector<std::unique_ptr<Direct>> direct;
      // One context per caller, as every call of the service has its own.
      std::vector<framework::CallContext> contexts;
      for (int t = 0; t < callers; ++t) {
        direct.push_back(std::make_unique<Direct>(db));
        contexts.push_back(framework::CallContext::Background());
      }
      std::vector<double> ratios;
      std::vector<double> cpu_ratios;
      for (int round = 1; round <= rounds; ++round) {
        EmptyTable(db);
        const Figures reference = Rate(callers, seconds, [&](int t) {
          return interpolate ? direct[t]->InsertText() : direct[t]->InsertPrepared();
        });
        EmptyTable(db);
        const Figures service = Rate(
            callers, seconds, [&](int t) { return storage->Insert(contexts[t], Entry()).ok(); });
        ratios.push_back(service.per_sec / reference.per_sec);
        cpu_ratios.push_back(service.cpu_us / reference.cpu_us);
        std::printf(
            "%s callers=%d round %d: direct_inserts_per_sec=%.0f model_inserts_per_sec=%.0f "
            "ratio=%.3f direct_cpu_us=%.1f model_cpu_us=%.1f\n",
            mode, callers, round, reference.per_sec, service.per_sec, ratios.back(),
            reference.cpu_us, service.cpu_us);
        std::fflush(stdout);
      }
      std::sort(ratios.begin(), ratios.end());
      std::sort(cpu_ratios.begin(), cpu_ratios.end());
      std::printf(
          "%s callers=%d median ratio model/direct: inserts_per_sec=%.3f "
          "client_cpu_per_insert=%.3f\n",
          mode, callers, ratios[ratios.size() / 2], cpu_ratios[cpu_ratios.size() / 2]);
      std::fflush(stdout);
    }
  }
  (void)framework::logging::logx::Close();
  return 0;
}
