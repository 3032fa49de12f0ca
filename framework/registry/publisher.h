// Publisher: makes the server's address known in etcd for as long as the process serves.
//
// Publish() writes one entry, `Key/<ID>` (or `Key/<lease id>` without an ID) holding the published
// address (address.h), under a lease of 10 seconds, and starts a background task that keeps the
// lease alive. When the lease is lost, the task revokes it ("etcd publisher revoke: %s" when that
// fails) and registers again once a second ("etcd publisher doRegister: %s" and "etcd publisher
// keepAliveAsync: %s" for the failures) until it succeeds. The quit signal, raised by the
// wrap-up listener that Publish() registers, makes the task revoke the lease, which makes etcd
// delete the entry; a re-publishing task stops at its next second instead.
// TLS files that cannot be loaded end the process through the fatal path (status 1).
// Thread-safety: Publish() once, from one thread; Quit() and the accessors from any thread. The
// destructor raises the quit signal and waits for the task, revocation included.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "framework/config/rpc_server_conf.h"
#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/registry/etcd_client.h"
#include "framework/shutdown/listeners.h"

namespace framework::registry {

class Publisher {
 public:
  static constexpr int64_t kLeaseSeconds = 10;

  // REQUIRES: `conf` names some host and a key (RpcServerConf::HasEtcd()). `wrap_up` (may be
  // null) gets the listener that raises the quit signal; it and `clock`, on which the leases'
  // time to live is counted, must outlive the publisher.
  Publisher(config::EtcdConf conf, std::string listen_on, shutdown::ListenerList* wrap_up,
            const Clock& clock = SystemClock());
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Writes the entry and starts keeping it alive; fails when the client cannot be made or the
  // first registration or renewal stream fails.
  Error Publish();
  // Raises the quit signal; raising it again has no effect.
  void Quit();

  // The key of the current entry and its lease; empty and 0 before Publish().
  std::string FullKey() const;
  int64_t Lease() const;
  // How long ago etcd last answered a renewal of the current lease; nullopt before the first.
  std::optional<Clock::Duration> SinceRenewal() const;
  // The published address; empty before Publish().
  std::string Value() const;

 private:
  struct State;

  // Grants a lease and writes the entry under it.
  Error Register();
  void KeepAliveLoop(std::shared_ptr<LeaseKeeper> keeper);
  // Makes `keeper` the current one; false (and the keeper stopped) when quit was raised.
  bool Adopt(const std::shared_ptr<LeaseKeeper>& keeper);
  void Revoke();

  const config::EtcdConf conf_;
  const std::string listen_on_;
  shutdown::ListenerList* const wrap_up_;
  const Clock& clock_;
  std::shared_ptr<State> state_;
  std::shared_ptr<EtcdClient> client_;
  std::thread task_;
};

}  // namespace framework::registry
