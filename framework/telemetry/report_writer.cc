#include "framework/telemetry/report_writer.h"

#include <atomic>

#include "framework/http/client.h"
#include "framework/logging/logx.h"

namespace framework::telemetry {
namespace logx = logging::logx;

namespace {

std::atomic<std::shared_ptr<ReportWriter>> installed;

}  // namespace

RemoteReportWriter::RemoteReportWriter(std::string url, std::chrono::milliseconds time_limit)
    : url_(std::move(url)), time_limit_(time_limit) {}

Error RemoteReportWriter::Write(const StatReport& report) {
  const std::string body = StatReportJson(report);
  {
    auto lock = mu_.Lock();
    mu_.Wait(idle_, lock, [this] { return !busy_; });
    busy_ = true;
  }
  Error error = Post(body);
  {
    std::lock_guard<Mutex> lock(mu_);
    busy_ = false;
  }
  idle_.notify_one();
  return error;
}

Error RemoteReportWriter::Post(const std::string& body) {
  Result<http::Reply> reply = http::Send(
      {"POST", url_, {{"Content-Type", "application/json; charset=utf-8"}}, body, time_limit_});
  if (!reply.ok()) return reply.error();
  if (reply.value().status != 200) {
    logx::Errorf("write report failed, code: %d, reason: %s", reply.value().status,
                 reply.value().reason);
    return Error::New("submit failed");
  }
  return {};
}

void InstallReportWriter(std::shared_ptr<ReportWriter> writer) {
  installed.store(std::move(writer));
}

std::shared_ptr<ReportWriter> InstalledReportWriter() { return installed.load(); }

}  // namespace framework::telemetry
