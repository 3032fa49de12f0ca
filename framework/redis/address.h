// Addresses of Redis servers as the settings and the cluster write them: "host:port", with an IPv6
// host in brackets.
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "framework/core/error.h"

namespace framework::redis {

// "host:port" split in two; "[::1]:6379" gives "::1", ":6379" gives "127.0.0.1". Fails on a
// missing or bad port.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitAddress(const std::string& address);

}  // namespace framework::redis
