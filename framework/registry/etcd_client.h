// EtcdClient: the service's client of an etcd cluster over etcd's v3 gRPC API, with what the
// registry needs: lease grant, put with a lease, lease renewal, lease revocation, and for callers a
// read and a watch of the keys under a prefix.
//
// The client holds one channel per endpoint and sends each call to the endpoint in use; a call
// that finds that endpoint unavailable moves on to the next, each endpoint tried once per call.
// Creation dials within the dial limit: every endpoint is asked for its status at once, the
// first member at version 3.2 or later to answer becomes the endpoint in use, and a cluster that
// only answers with older versions is refused with "etcdclient: old cluster version". With an
// account, the client then authenticates and sends the token in the "token" metadata of every call,
// authenticating again when etcd no longer takes it. With TLS, it presents the client certificate
// and checks the server's certificate against the trusted roots, unless told to skip that check
// (then neither the chain nor the host name is checked). While the client lives, the endpoint list
// is renewed from the cluster's member list at the sync interval. Calls after creation carry no
// deadline of their own; an unreachable endpoint fails them at once. Thread-safety: every member
// may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/registry/connection.h"
#include "framework/registry/etcd_settings.h"
#include "framework/registry/key_watch.h"
#include "framework/registry/lease_keeper.h"

namespace framework::registry {

struct EtcdClientOptions {
  // host:port, with or without an http:// or https:// scheme.
  std::vector<std::string> endpoints;
  std::chrono::milliseconds dial_timeout = std::chrono::seconds(5);
  // How often the endpoint list is renewed from the member list; zero: never.
  std::chrono::milliseconds sync_interval = std::chrono::minutes(1);
  std::optional<EtcdAccount> account;
  std::optional<EtcdTls> tls;
};

// The keys under a prefix with their values, as of `revision`.
struct PrefixListing {
  struct Entry {
    std::string key;
    std::string value;
  };
  std::vector<Entry> entries;
  int64_t revision = 0;
};

// Whether a member's version (major.minor.patch) is one the client works with: 3.2 or later.
bool SupportedVersion(const std::string& version);

class EtcdClient {
 public:
  // Dials the cluster: fails with the error of the endpoints when none answers within the dial
  // limit ("context deadline exceeded" when time ran out), with "etcdclient: old cluster version",
  // or with etcd's refusal of the account.
  static Result<std::shared_ptr<EtcdClient>> Create(EtcdClientOptions options);
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // A new lease of `ttl_seconds`; gives its id.
  Result<int64_t> Grant(int64_t ttl_seconds);
  // Writes `value` under `key`, attached to `lease` (0: none).
  Error Put(const std::string& key, const std::string& value, int64_t lease);
  // Ends `lease`; etcd deletes the keys attached to it.
  Error Revoke(int64_t lease);
  // Opens the renewal stream of `lease` (granted for `ttl_seconds`) and sends its first renewal.
  // The keeper renews it until it is lost or stopped (lease_keeper.h), counting the time to live
  // on `clock`.
  Result<std::shared_ptr<LeaseKeeper>> KeepAlive(int64_t lease, int64_t ttl_seconds,
                                                 const Clock& clock = SystemClock());

  // Every key under `prefix` with its value, and the revision they were read at. Unlike the other
  // calls it has a time limit, kListLimit, so that a reader is not held by an etcd that takes
  // calls but does not answer them.
  static constexpr auto kListLimit = std::chrono::seconds(5);
  Result<PrefixListing> List(const std::string& prefix);
  // A watch to Open() on the keys under a prefix (key_watch.h).
  std::shared_ptr<KeyWatch> NewWatch();

  // Replaces the endpoint list by the client addresses of the cluster's members.
  Error SyncEndpoints();
  // The endpoints as dialled (without scheme), the one in use first.
  std::vector<std::string> Endpoints() const;

 private:
  explicit EtcdClient(EtcdClientOptions options);
  Error Dial();
  void SyncLoop();

  const EtcdClientOptions options_;
  std::shared_ptr<EtcdConnection> connection_;
  Mutex mu_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  std::thread sync_;
};

}  // namespace framework::registry
