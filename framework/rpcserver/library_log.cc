/*
 * Turns the diagnostics of gRPC and protobuf into service log lines. One registration installs a
 * handler for each library; the handler maps the library's severity to a log kind and passes the
 * message to a shared writer. The writer first asks that library's own rate limit, which lives as
 * long as the process.
 */
#include "framework/rpcserver/library_log.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/logging/cooldown.h"
#include "framework/logging/logx.h"

namespace framework::rpcserver {

namespace {

using logging::Kind;

constexpr int64_t kOneLinePerMillis = 1000;

// A steady clock, so that a change of the system time neither stretches nor shortens the pause
// between lines.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Write(logging::StackCooldown& limit, Kind kind, std::string_view file, int line,
           std::string_view message) {
  // Asked before any text is built, so a message that is held back costs little.
  const logging::StackCooldown::Decision decision = limit.Allow(NowMillis());
  if (!decision.write) return;
  std::string content(message);
  // With 3 messages dropped since the last line, "x" becomes "x (3 more library messages held
  // back)".
  if (decision.discarded > 0) {
    content += " (" + std::to_string(decision.discarded) + " more library messages held back)";
  }
  logging::Fields fields;
  if (kind != Kind::kSevere) {
    fields.push_back({"caller", std::string(file) + ":" + std::to_string(line)});
  }
  logging::logx::WriteLine(kind, std::move(content), std::move(fields));
}

// Apart from the protobuf limit, so that a noisy library cannot use up the other's line.
logging::StackCooldown& GrpcLimit() {
  static logging::StackCooldown limit(kOneLinePerMillis);
  return limit;
}

logging::StackCooldown& ProtobufLimit() {
  static logging::StackCooldown limit(kOneLinePerMillis);
  return limit;
}

void FromGrpc(gpr_log_func_args* args) {
  if (args->severity != GPR_LOG_SEVERITY_ERROR) return;
  // A null pointer cannot become a string_view, so missing text is replaced by an empty one.
  Write(GrpcLimit(), Kind::kError, args->file ? args->file : "", args->line,
        args->message ? args->message : "");
}

void FromProtobuf(google::protobuf::LogLevel level, const char* file, int line,
                  const std::string& message) {
  Kind kind = Kind::kInfo;
  if (level == google::protobuf::LOGLEVEL_ERROR) kind = Kind::kError;
  if (level == google::protobuf::LOGLEVEL_FATAL) kind = Kind::kSevere;
  Write(ProtobufLimit(), kind, file ? file : "", line, message);
}

}  // namespace

void RouteLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(FromGrpc);
    google::protobuf::SetLogHandler(FromProtobuf);
  });
}

}  // namespace framework::rpcserver
