// BalancedChannel: a gRPC channel over the instances a resolver knows, with round robin over
// them and each one's health watched.
//
// The channel's target lists the current addresses for gRPC's own address resolution, and its
// service config picks round robin and asks each backend's grpc.health.v1.Health service (Watch,
// the server as a whole) about its state: a backend that says NOT_SERVING, or whose connection
// fails, gets no new calls until it says SERVING again. When the resolver's addresses change,
// the next Get() makes a channel for the new list and starts it connecting, but goes on giving
// the channel in use until the new one is ready (some backend connected and SERVING), the one in
// use has no ready backend left, or kReadyWait has passed: a fresh channel must connect and hear
// from each backend's health service before it takes calls, and calls sent to it meanwhile would
// only wait. gRPC's process-wide subchannel pool lets the new channel reuse the connections to
// the backends that stay, and calls in flight on a replaced channel run to their end there
// (callers hold it through its shared pointer).
// Only IP addresses are listed: the IPv4 ones when there are any, else the IPv6 ones; entries
// with a host name or without a port are left out.
// Thread-safety: every member may be called from any thread; no lock is held while a channel is
// made.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/registry/resolver.h"

namespace framework::registry {

// The target naming `addresses` ("ipv4:127.0.0.1:8080,127.0.0.1:8081"); empty when none is
// usable.
std::string BalancedTarget(const std::vector<std::string>& addresses);
// Round robin, and client-side health checking through the health service's "" entry.
extern const char kBalancedServiceConfig[];

class BalancedChannel {
 public:
  static constexpr auto kReadyWait = std::chrono::seconds(2);

  explicit BalancedChannel(
      std::shared_ptr<Resolver> resolver,
      std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials());

  // The channel for the current addresses; fails with UNAVAILABLE "no instance is published
  // under <key>" while none is usable.
  Result<std::shared_ptr<grpc::Channel>> Get();
  // The target of the channel that Get() gives now; empty while none is usable.
  std::string Target();
  const std::shared_ptr<Resolver>& resolver() const { return resolver_; }

 private:
  struct Made {
    uint64_t version = 0;
    std::string target;
    std::shared_ptr<grpc::Channel> channel;  // null when no address is usable
    std::chrono::steady_clock::time_point at;
  };
  // Makes the channel for the resolver's current version when there is none yet, and gives the
  // channel to use now.
  Made Refresh();
  // Whether the channel made for a newer list (`next`) should replace the one in use.
  static bool Replaces(const Made& next, const Made& current);

  const std::shared_ptr<Resolver> resolver_;
  const std::shared_ptr<grpc::ChannelCredentials> credentials_;
  Mutex mu_;
  std::optional<Made> current_;  // guarded by mu_; the channel in use
  std::optional<Made> next_;     // guarded by mu_; made for a newer list, not in use yet
};

}  // namespace framework::registry
