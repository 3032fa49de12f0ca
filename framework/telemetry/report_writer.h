// Where the minute's call statistics go besides the stat line: the remote report writer.
//
// The process has at most one writer installed (set-up installs the remote one when MetricsUrl is
// set); every statistics collector hands each report to it before writing its stat line.
// The remote writer posts the report as JSON (stat_report.h) with the content type
// "application/json; charset=utf-8" and a time limit for the whole exchange. An answer other
// than 200 is logged as the error line "write report failed, code: <code>, reason: <text>" and
// the write fails with "submit failed"; a transport failure gives the transport's own text.
// Thread-safety: Install/Installed from any thread; a writer's Write() from any thread, one write
// at a time (later ones wait).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>

#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/telemetry/stat_report.h"

namespace framework::telemetry {

class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  virtual Error Write(const StatReport& report) = 0;
};

class RemoteReportWriter : public ReportWriter {
 public:
  explicit RemoteReportWriter(std::string url,
                              std::chrono::milliseconds time_limit = std::chrono::seconds(5));
  Error Write(const StatReport& report) override;

 private:
  Error Post(const std::string& body);

  const std::string url_;
  const std::chrono::milliseconds time_limit_;
  // One exchange at a time, without holding the lock through it.
  Mutex mu_;
  std::condition_variable idle_;
  bool busy_ = false;  // guarded by mu_
};

// Replaces the installed writer; nullptr removes it.
void InstallReportWriter(std::shared_ptr<ReportWriter> writer);
std::shared_ptr<ReportWriter> InstalledReportWriter();

}  // namespace framework::telemetry
