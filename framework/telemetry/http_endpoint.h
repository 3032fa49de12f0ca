// HttpEndpoint: one of the service's HTTP listeners (metrics, operations), serving a handler table
// on a thread of its own.
//
// Start() hands the work to a new thread, which logs the announcement as an info line, listens on
// host:port and serves until the endpoint is destroyed. A listener that cannot be opened is logged
// as an error line and the thread ends; nothing else in the process notices. A fault in a handler
// is logged as a stack line and answered 500. Connections are taken in and bounded by an
// HttpFront (http_front.h): one request each, read whole before a worker answers it.
// Lifetime: the process's endpoints live until it ends; the destructor (for tests) stops listening
// and joins the thread.
// Thread-safety: Start() once, from one thread; WaitListening() from any thread.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/telemetry/http_front.h"
#include "framework/telemetry/routes.h"

namespace framework::telemetry {

class HttpEndpoint {
 public:
  // `name` names the endpoint in its error lines and its thread.
  HttpEndpoint(std::string name, Routes routes);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // An empty host listens on every interface; port 0 on a free port.
  void Start(std::string announcement, std::string host, int64_t port);

  // Blocks until the listener is open or has failed: the port it listens on, or the error that
  // was logged. REQUIRES: Start() was called.
  Result<int> WaitListening();

 private:
  // The library's answering of one request, without its own connection handling.
  class Answerer : public httplib::Server {
   public:
    void Answer(httplib::Stream& stream);
  };

  void Run(const std::string& announcement, const std::string& host, int64_t port);
  void Settle(Result<int> outcome);

  const std::string name_;
  const Routes routes_;
  Answerer answerer_;
  Mutex mu_;
  std::condition_variable settled_;
  std::optional<Result<int>> outcome_;  // guarded by mu_
  std::unique_ptr<HttpFront> front_;    // set before the outcome is settled
  std::thread thread_;
};

// "host:port", the address as the announcements and error lines show it.
std::string EndpointAddress(const std::string& host, int64_t port);

}  // namespace framework::telemetry
