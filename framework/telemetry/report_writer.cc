#include "framework/telemetry/report_writer.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "framework/logging/logx.h"

namespace framework::telemetry {
namespace logx = logging::logx;

namespace {

std::atomic<std::shared_ptr<ReportWriter>> installed;

// libcurl's global set-up is not thread-safe, so it happens once, before the first exchange.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reason phrase of the last status line ("HTTP/1.1 500 Internal Server Error"); redirects and
// interim answers each bring a new one.
size_t KeepReason(char* data, size_t size, size_t count, void* reason_out) {
  const std::string_view line(data, size * count);
  auto& reason = *static_cast<std::string*>(reason_out);
  if (line.rfind("HTTP/", 0) == 0) {
    const size_t code = line.find(' ');
    const size_t text = code == std::string_view::npos ? code : line.find(' ', code + 1);
    reason = text == std::string_view::npos ? "" : std::string(line.substr(text + 1));
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
  }
  return size * count;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

RemoteReportWriter::RemoteReportWriter(std::string url, std::chrono::milliseconds time_limit)
    : url_(std::move(url)), time_limit_(time_limit) {}

Error RemoteReportWriter::Write(const StatReport& report) {
  InitCurl();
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
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error::New("write report: cannot make an HTTP exchange");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  char transport_error[CURL_ERROR_SIZE] = {};
  std::string reason;
  curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit_.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transport_error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, KeepReason);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reason);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);

  if (result != CURLE_OK) {
    return Error::New(transport_error[0] != '\0' ? transport_error : curl_easy_strerror(result));
  }
  if (status != 200) {
    logx::Errorf("write report failed, code: %d, reason: %s", status, reason);
    return Error::New("submit failed");
  }
  return {};
}

void InstallReportWriter(std::shared_ptr<ReportWriter> writer) {
  installed.store(std::move(writer));
}

std::shared_ptr<ReportWriter> InstalledReportWriter() { return installed.load(); }

}  // namespace framework::telemetry
