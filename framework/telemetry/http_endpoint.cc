#include "framework/telemetry/http_endpoint.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

HttpEndpoint::HttpEndpoint(std::string name, Routes routes)
    : name_(std::move(name)), routes_(std::move(routes)) {
  // The library's default shares the port with any other listener (SO_REUSEPORT), so a second
  // process would split the scrapes with the first instead of failing to listen.
  server_.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every method reaches the handler table, each with its body read.
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    routes_.Serve(request, response);
  };
  server_.Get(".*", serve);
  server_.Post(".*", serve);
  server_.Put(".*", serve);
  server_.Patch(".*", serve);
  server_.Delete(".*", serve);
  server_.Options(".*", serve);
  server_.set_exception_handler([this](const httplib::Request& request, httplib::Response& response,
                                       const std::exception_ptr& fault) {
    logx::ErrorStack(name_, ": fault serving ", request.path, ": ", FaultText(fault));
    response.status = 500;
    response.set_content("internal error\n", kPlainText);
  });
}

HttpEndpoint::~HttpEndpoint() {
  if (!thread_.joinable()) return;
  if (WaitListening().ok()) {
    // The server can only be stopped once its loop runs, which begins just after listening.
    while (!server_.is_running() && !finished_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_.stop();
  }
  thread_.join();
}

void HttpEndpoint::Start(std::string announcement, std::string host, int64_t port) {
  thread_ = StartThread(
      name_, [this, announcement = std::move(announcement), host = std::move(host), port] {
        try {
          Run(announcement, host, port);
        } catch (const std::exception& e) {
          logx::ErrorStack(name_, ": ", e.what());
          Settle(Error::New(e.what()));
        }
        finished_ = true;
      });
}

void HttpEndpoint::Run(const std::string& announcement, const std::string& host, int64_t port) {
  logx::Info(announcement);
  const std::string bind_host = host.empty() ? "0.0.0.0" : host;
  errno = 0;
  int bound = -1;
  if (port == 0) {
    bound = server_.bind_to_any_port(bind_host);
  } else if (port > 0 && port <= 65535) {
    bound = server_.bind_to_port(bind_host, static_cast<int>(port)) ? static_cast<int>(port) : -1;
  } else {
    errno = EINVAL;
  }
  if (bound < 0) {
    const std::string reason = errno != 0 ? std::strerror(errno) : "no address to listen on";
    Error error = Error::New(
        fmt::format("{}: cannot listen on {}: {}", name_, EndpointAddress(host, port), reason));
    logx::Error(error);
    Settle(std::move(error));
    return;
  }
  Settle(bound);
  server_.listen_after_bind();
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
  return *outcome_;
}

}  // namespace framework::telemetry
