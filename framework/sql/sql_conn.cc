#include "framework/sql/sql_conn.h"

#include <chrono>

#include "framework/logging/context_logger.h"
#include "framework/sql/dsn.h"
#include "framework/sql/log_text.h"
#include "framework/sql/pool_registry.h"
#include "framework/sql/span_hook.h"

namespace framework::sql {
namespace {

constexpr auto kSlowThreshold = std::chrono::milliseconds(500);
constexpr int kDuplicateKey = 1062;
// Client error "server has gone away": the statement could not be written, so the server never
// saw it and it may be tried again on another connection.
constexpr int kServerGone = 2006;
constexpr int kTries = 3;

struct CommandNames {
  std::string_view span;
  std::string_view log;
  std::string_view refusal;
};

struct Outcome {
  Error error;
  bool acceptable = true;
};

resilience::BreakerOptions HandleBreakerOptions(std::function<void(std::string_view)> alert) {
  resilience::BreakerOptions options;
  options.alert = std::move(alert);
  return options;
}

bool Acceptable(const Error& error) {
  return !error || error.Is(ErrNotFound()) || error.Is(ErrCanceled()) ||
         error.Find(ErrorDetail::Kind::kMysql) == kDuplicateKey;
}

// Runs the statement over the pool, trying again on another connection when the one it had
// turned out to be gone before anything was sent: twice on any connection, then once on a new one.
Result<ExecResult> Send(const CallContext& ctx, Pool& pool, std::string_view query,
                        SqlConn::Args args, ResultTable* rows, bool keep) {
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == kTries - 1;
    auto lease = pool.Acquire(ctx, last);
    if (!lease.ok()) return lease.error();
    Result<ExecResult> result = lease.value()->Run(ctx, query, args, rows, keep);
    if (last || result.ok() || result.error().Find(ErrorDetail::Kind::kMysql) != kServerGone ||
        ctx.Done()) {
      return result;
    }
  }
}

}  // namespace

const Error& ErrNotFound() {
  static const Error kError = Error::New("sql: no rows in result set");
  return kError;
}

SqlConn::SqlConn(std::string dsn, SqlConnHooks hooks, SqlConnOptions options)
    : dsn_(std::move(dsn)),
      hooks_(std::move(hooks)),
      options_(options),
      breaker_(HandleBreakerOptions(hooks_.alert)) {}

Error SqlConn::Run(const CallContext& ctx, Command command, std::string_view query, Args args,
                   ExecResult* exec, const Reader& read) {
  static constexpr CommandNames kNames[] = {{"Exec", "exec", "Exec"},
                                            {"QueryRow", "query", "queryRows"},
                                            {"QueryRows", "query", "queryRows"}};
  const CommandNames& names = kNames[static_cast<int>(command)];
  std::unique_ptr<StatementSpan> span = CurrentSpanHook().Start(ctx, names.span);

  Outcome outcome;
  resilience::Breaker::Admission admission = breaker_.Allow();
  if (!admission.ok()) {
    outcome.error = admission.error();
    if (hooks_.refused) hooks_.refused(names.refusal);
  } else {
    outcome = [&]() -> Outcome {
      Pool* pool = pool_.load(std::memory_order_acquire);
      if (pool == nullptr) {
        auto opened = GetPool(ctx, dsn_);
        if (!opened.ok()) {
          logging::ContextLogger(ctx).Errorf("Error on getting sql instance of %s: %s",
                                             DsnForLog(dsn_), opened.error().Text());
          return {opened.error(), Acceptable(opened.error())};
        }
        pool = opened.value().get();
        pool_.store(pool, std::memory_order_release);
      }
      if (Error unpaired = CheckLogText(query, args)) return {unpaired, true};

      ResultTable table;
      const auto started = std::chrono::steady_clock::now();
      auto sent = Send(ctx, *pool, query, args, read ? &table : nullptr, options_.keep_statements);
      const auto elapsed = std::chrono::steady_clock::now() - started;

      // Rendered only for a line that is written: with info lines off, a statement that succeeds
      // costs no rendering.
      const bool slow = elapsed > kSlowThreshold;
      const bool failed = !sent.ok() && logging::logx::Enabled(logging::Kind::kError);
      std::string log_text;
      if (failed || logging::logx::Enabled(slow ? logging::Kind::kSlow : logging::Kind::kInfo)) {
        log_text = BuildLogText(query, args).value();
      }
      logging::ContextLogger logger(ctx);
      logger.WithDuration(elapsed);
      if (slow) {
        logger.Slowf("[SQL] %s: slowcall - %s", names.log, log_text);
      } else {
        logger.Infof("sql %s: %s", names.log, log_text);
      }
      if (failed) {
        logging::ContextLogger(ctx).Errorf("stmt: %s, error: %s", log_text, sent.error().Text());
      }
      if (hooks_.ran) hooks_.ran(names.log, elapsed);
      if (!sent.ok()) return {sent.error(), Acceptable(sent.error())};
      if (exec != nullptr) *exec = sent.value();
      if (read) return {read(table), true};
      return {};
    }();
    admission.Finish(outcome.error, !outcome.acceptable);
  }

  if (span != nullptr) span->End(outcome.error, !outcome.error || outcome.error.Is(ErrNotFound()));
  return outcome.error;
}

Result<ExecResult> SqlConn::Exec(const CallContext& ctx, std::string_view query, Args args) {
  ExecResult result;
  if (Error failed = Run(ctx, Command::kExec, query, args, &result, nullptr)) return failed;
  return result;
}

std::shared_ptr<SqlConn> NewMysql(std::string dsn, SqlConnHooks hooks, SqlConnOptions options) {
  return std::make_shared<SqlConn>(std::move(dsn), std::move(hooks), options);
}

}  // namespace framework::sql
