// Test support: an endpoint over a handler table on a free loopback port, with a client for it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "framework/config/service_conf.h"
#include "framework/telemetry/http_endpoint.h"
#include "framework/telemetry/routes.h"

namespace framework::telemetry::testing {

// An endpoint over `routes` listening on a free loopback port, and a client for it.
class Served {
 public:
  explicit Served(Routes routes) : endpoint_("test-http", std::move(routes)) {
    endpoint_.Start("Starting test endpoint", "127.0.0.1", 0);
    Result<int> port = endpoint_.WaitListening();
    EXPECT_TRUE(port.ok()) << port.error().Text();
    port_ = port.ok() ? port.value() : 0;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  httplib::Result Get(const std::string& path) { return client_->Get(path.c_str()); }
  httplib::Result Post(const std::string& path, const std::string& body) {
    return client_->Post(path.c_str(), body, "text/plain");
  }
  int Port() const { return port_; }

 private:
  HttpEndpoint endpoint_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

// An operations endpoint on a free loopback port with the default paths.
inline config::DevServerConf DevServer(bool metrics, bool pprof) {
  return {true, "127.0.0.1", 0, "/metrics", "/healthz", metrics, pprof};
}

}  // namespace framework::telemetry::testing
