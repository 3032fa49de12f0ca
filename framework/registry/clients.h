// The process's etcd clients: one per cluster, shared by everything in the process that names
// the same endpoints, with the account and TLS settings stored for that cluster.
//
// A cluster is known by its key: the endpoints sorted and joined with ",". Settings stored for a
// key apply to the client made for it; a client is made on first use and kept for the whole
// process. Concurrent first uses share one creation and its outcome; a failed creation is not
// kept, so the next use tries again.
// Thread-safety: every function may be called from any thread; no lock is held while a client
// dials.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/error.h"
#include "framework/registry/etcd_client.h"

namespace framework::registry {

std::string ClusterKey(std::vector<std::string> endpoints);

void SetAccount(const std::string& cluster_key, EtcdAccount account);
void SetTls(const std::string& cluster_key, EtcdTls tls);

// The client of `endpoints`, made with the dial limit, the minute's member list refresh and the
// settings stored for their cluster when it is first asked for.
Result<std::shared_ptr<EtcdClient>> GetClient(const std::vector<std::string>& endpoints);

}  // namespace framework::registry
