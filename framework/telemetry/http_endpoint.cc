/*
 * Runs a handler table behind an HttpFront on a thread of its own. Start() launches Run(), which
 * opens the front, settles the outcome and then serves; each connection's stream goes through the
 * Answerer into httplib's parsing and on to the routes. WaitListening() and the destructor block
 * until the outcome is settled, so a failed start has to settle too.
 */
#include "framework/telemetry/http_endpoint.h"

#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "framework/core/thread.h"
#include "framework/logging/logx.h"

namespace framework::telemetry {
namespace logx = logging::logx;

namespace {

std::string FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

std::string EndpointAddress(const std::string& host, int64_t port) {
  return fmt::format("{}:{}", host, port);
}

void HttpEndpoint::Answerer::Answer(httplib::Stream& stream) {
  bool closed = false;
  // A connection carries one request, so the library is told to close; `closed` is ignored because
  // the HttpFront worker closes the descriptor itself.
  process_request(stream, /*close_connection=*/true, closed, nullptr);
}

HttpEndpoint::HttpEndpoint(std::string name, Routes routes)
    : name_(std::move(name)), routes_(std::move(routes)) {
  // Every method reaches the handler table, each with its body read.
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    routes_.Serve(request, response);
  };
  answerer_.Get(".*", serve);
  answerer_.Post(".*", serve);
  answerer_.Put(".*", serve);
  answerer_.Patch(".*", serve);
  answerer_.Delete(".*", serve);
  answerer_.Options(".*", serve);
  answerer_.set_exception_handler([this](const httplib::Request& request,
                                         httplib::Response& response,
                                         const std::exception_ptr& fault) {
    logx::ErrorStack(name_, ": fault serving ", request.path, ": ", FaultText(fault));
    response.status = 500;
    response.set_content("internal error\n", kPlainText);
  });
}

HttpEndpoint::~HttpEndpoint() {
  if (!thread_.joinable()) return;
  // Waiting first makes front_ readable here, since it is set before the outcome settles under
  // mu_. Stop() may even come before Serve(): its flag stays set, so Serve() then skips its loop.
  if (WaitListening().ok()) front_->Stop();
  thread_.join();
}

void HttpEndpoint::Start(std::string announcement, std::string host, int64_t port) {
  thread_ = StartThread(
      name_, [this, announcement = std::move(announcement), host = std::move(host), port] {
        try {
          Run(announcement, host, port);
        } catch (const std::exception& e) {
          logx::ErrorStack(name_, ": ", e.what());
          // Without this, a throw before the outcome is settled would leave WaitListening(), and
          // the destructor with it, blocked for good.
          Settle(Error::New(e.what()));
        }
      });
}

void HttpEndpoint::Run(const std::string& announcement, const std::string& host, int64_t port) {
  logx::Info(announcement);
  auto front = HttpFront::Listen(host, port, HttpFront::Limits{},
                                 [this](httplib::Stream& stream) { answerer_.Answer(stream); });
  if (!front.ok()) {
    Error error = Error::New(fmt::format("{}: cannot listen on {}: {}", name_,
                                         EndpointAddress(host, port), front.error().Text()));
    logx::Error(error);
    Settle(std::move(error));
    return;
  }
  front_ = std::move(front).value();
  // Has to precede Serve(), which blocks until Stop().
  Settle(front_->Port());
  front_->Serve();
}

void HttpEndpoint::Settle(Result<int> outcome) {
  {
    std::lock_guard<Mutex> lock(mu_);
    outcome_ = std::move(outcome);
  }
  settled_.notify_all();
}

Result<int> HttpEndpoint::WaitListening() {
  auto lock = mu_.Lock();
  mu_.Wait(settled_, lock, [this] { return outcome_.has_value(); });
  // Returns a copy, so later calls find the outcome too.
  return *outcome_;
}

}  // namespace framework::telemetry
