// Resolver: the addresses that instances publish under a registry key, kept up to date for
// callers.
//
// Instances publish `Key/<id>` holding their address under a lease (publisher.h). Start() reads
// every entry under `Key/` once, and fails when etcd cannot be read; a task then follows them
// with a watch: a put adds or changes an entry, a deletion (the instance revoked its lease on
// stop, or the lease ran out after the instance died) removes it. A watch that breaks (etcd
// restarted, the endpoint went away) is opened again after a pause, from the revision after the
// last change seen, so that no change is missed; when etcd no longer keeps that revision, the
// entries are read afresh. While etcd cannot be reached the last known addresses stay: the
// instances behind them may well still serve. The first failure in a row is logged at error
// level ("etcd resolver <key>: <error>"), the watch that takes again at info level.
// Thread-safety: every member may be called from any thread. The destructor stops the watch and
// waits for the task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/registry/etcd_client.h"

namespace framework::registry {

class Resolver {
 public:
  // Follows `key` in the cluster of `etcd_hosts` through the process's shared client
  // (clients.h), with the account and TLS settings stored for that cluster.
  static Result<std::unique_ptr<Resolver>> Start(const std::vector<std::string>& etcd_hosts,
                                                 const std::string& key);
  static Result<std::unique_ptr<Resolver>> Start(std::shared_ptr<EtcdClient> client,
                                                 const std::string& key);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  const std::string& Key() const { return key_; }
  // The distinct published addresses, sorted.
  std::vector<std::string> Addresses() const;
  // Grows with every change of Addresses().
  uint64_t Version() const;
  // Waits until Version() differs from `seen`, at most `timeout`; gives the version then.
  uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) const;

 private:
  Resolver(std::shared_ptr<EtcdClient> client, std::string key);
  // Takes the entries of a fresh read.
  void Adopt(PrefixListing listing);
  // Logs the first failure in a row; the task logs when it watches again.
  void Failed(const Error& error);
  void Loop();
  // Sets the entries and, when the address list changed, advances the version.
  void Publish(std::map<std::string, std::string> entries);
  bool Stopping() const;
  // Waits `pause` unless the resolver stops first; true when it stops.
  bool WaitForStop(std::chrono::milliseconds pause);

  const std::shared_ptr<EtcdClient> client_;
  const std::string key_;
  const std::string prefix_;
  // Only the task (and Start() before it) touches these three.
  std::map<std::string, std::string> entries_;  // key -> published address
  int64_t revision_ = 0;                        // of the last listing or change seen
  bool failing_ = false;                        // since the last failure was logged

  mutable Mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> addresses_;  // guarded by mu_
  uint64_t version_ = 0;                // guarded by mu_
  bool stopping_ = false;               // guarded by mu_
  std::shared_ptr<KeyWatch> watch_;     // guarded by mu_; the one in use
  std::thread task_;
};

}  // namespace framework::registry
