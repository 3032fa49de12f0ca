// The address the server listens on: a TCP host:port, checked before the gRPC library sees it.
//
// The library takes many forms (unix sockets, URIs) and bends bad ports (99999 wraps, a missing
// port becomes 443); the service listens on TCP only, exactly where it was told. Accepted:
// "host:port", ":port" (every interface), "[v6 address]:port", with a port from 0 to 65535.
// Thread-safety: plain functions.
#pragma once

#include <string>

#include "framework/core/error.h"

namespace framework::rpcserver {

struct ListenAddress {
  std::string host;  // empty: every interface
  int port = 0;
  std::string grpc;  // the same address as the gRPC library takes it
};

// Fails with "cannot listen on \"<text>\": <what is wrong>".
Result<ListenAddress> ParseListenAddress(const std::string& text);

// Binds a socket to `address` and lets it go again, to learn whether and why listening there
// fails ("Address already in use"); the gRPC library keeps the reason to itself. Empty when the
// address can be bound.
Error ProbeListen(const std::string& text, const ListenAddress& address);

}  // namespace framework::rpcserver
