// EtcdConnection: the channels of an etcd client, the endpoint in use and the account's token.
//
// One channel per endpoint, all with the same credentials. Invoke() runs a call on the endpoint
// in use; when that endpoint is unavailable it moves on to the next and tries again, each
// endpoint once per call. With an account, every call carries the token in the "token"
// metadata, and a call that etcd refuses for its token authenticates again and is tried once
// more.
// Thread-safety: every member may be called from any number of threads at once; no lock is held
// while a call runs.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/registry/etcd_api.grpc.pb.h"
#include "framework/registry/etcd_settings.h"

namespace framework::registry {

// The stubs of one endpoint.
struct EtcdEndpoint {
  explicit EtcdEndpoint(std::string address, std::shared_ptr<grpc::Channel> channel);

  const std::string address;
  const std::shared_ptr<grpc::Channel> channel;
  const std::unique_ptr<etcdserverpb::KV::Stub> kv;
  const std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  const std::unique_ptr<etcdserverpb::Cluster::Stub> cluster;
  const std::unique_ptr<etcdserverpb::Maintenance::Stub> maintenance;
  const std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  const std::unique_ptr<etcdserverpb::Watch::Stub> watch;
};

// An endpoint as given (host:port, http://host:port or https://host:port) without its scheme.
std::string EndpointAddress(const std::string& endpoint);

// A failed call's status as an error: a passed deadline is "context deadline exceeded"
// (ErrDeadlineExceeded underneath), anything else etcd's or the transport's own message.
Error StatusError(const grpc::Status& status);

class EtcdConnection {
 public:
  // The context is shared so that a call that opens a stream can keep it to cancel the stream.
  using Call = std::function<grpc::Status(const std::shared_ptr<const EtcdEndpoint>&,
                                          const std::shared_ptr<grpc::ClientContext>&)>;

  EtcdConnection(const std::optional<EtcdTls>& tls, std::optional<EtcdAccount> account);

  // Replaces the endpoints (addresses without scheme). The endpoint in use stays in use when it
  // is still listed; channels of addresses listed before are kept.
  void SetEndpoints(const std::vector<std::string>& addresses);
  // The addresses, the one in use first.
  std::vector<std::string> Addresses() const;
  std::vector<std::shared_ptr<const EtcdEndpoint>> Endpoints() const;
  // Makes `endpoint` the one in use, when it is still listed.
  void Use(const EtcdEndpoint& endpoint);

  // Runs `call` as the header tells. Each try gets a fresh context with the token.
  grpc::Status Invoke(const Call& call);
  // Gets a token for the account (none: nothing to do), from the endpoint in use and then the
  // others, waiting for a connection until `deadline` when one is given.
  Error Authenticate(std::optional<std::chrono::system_clock::time_point> deadline);
  // Puts the token, if there is one, into `context`.
  void AddToken(grpc::ClientContext& context) const;
  // Whether `status` says etcd no longer takes the token, which Authenticate() may cure.
  bool TokenRefused(const grpc::Status& status) const;
  // The endpoint in use; null when there is none.
  std::shared_ptr<const EtcdEndpoint> Current() const;
  // Moves on from `failed` to the next endpoint, unless another call has moved on already.
  void MoveOn(const EtcdEndpoint& failed);

 private:
  std::shared_ptr<grpc::ChannelCredentials> credentials_;
  const std::optional<EtcdAccount> account_;
  mutable Mutex mu_;
  std::vector<std::shared_ptr<const EtcdEndpoint>> endpoints_;
  size_t current_ = 0;
  std::string token_;
};

}  // namespace framework::registry
