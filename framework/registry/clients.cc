#include "framework/registry/clients.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "framework/core/mutex.h"
#include "framework/core/shared_mutex.h"

namespace framework::registry {
namespace {

struct Settings {
  SharedMutex mu;
  std::map<std::string, EtcdAccount> accounts;
  std::map<std::string, EtcdTls> tls;
};

struct Clients {
  Mutex mu;
  std::map<std::string, std::shared_ptr<EtcdClient>> by_key;
};

// Never destroyed: clients stay usable by threads still running at exit.
Settings& TheSettings() {
  static auto* settings = new Settings();
  return *settings;
}
Clients& TheClients() {
  static auto* clients = new Clients();
  return *clients;
}

template <typename T>
std::optional<T> Find(const std::map<std::string, T>& map, const std::string& key) {
  auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::string ClusterKey(std::vector<std::string> endpoints) {
  std::sort(endpoints.begin(), endpoints.end());
  std::string key;
  for (const std::string& endpoint : endpoints) {
    if (!key.empty()) key += ",";
    key += endpoint;
  }
  return key;
}

void SetAccount(const std::string& cluster_key, EtcdAccount account) {
  std::unique_lock<SharedMutex> lock(TheSettings().mu);
  TheSettings().accounts[cluster_key] = std::move(account);
}

void SetTls(const std::string& cluster_key, EtcdTls tls) {
  std::unique_lock<SharedMutex> lock(TheSettings().mu);
  TheSettings().tls[cluster_key] = std::move(tls);
}

Result<std::shared_ptr<EtcdClient>> GetClient(const std::vector<std::string>& endpoints) {
  const std::string key = ClusterKey(endpoints);
  {
    std::lock_guard<Mutex> lock(TheClients().mu);
    if (auto found = Find(TheClients().by_key, key)) return *found;
  }
  EtcdClientOptions options;
  options.endpoints = endpoints;
  {
    std::shared_lock<SharedMutex> lock(TheSettings().mu);
    options.account = Find(TheSettings().accounts, key);
    options.tls = Find(TheSettings().tls, key);
  }
  auto made = EtcdClient::Create(std::move(options));
  if (!made.ok()) return made.error();
  // Two first uses at once both dial; the first to get here is the one kept, and the other is
  // dropped after the lock is released (`made` outlives `lock`).
  std::lock_guard<Mutex> lock(TheClients().mu);
  return TheClients().by_key.try_emplace(key, made.value()).first->second;
}

}  // namespace framework::registry
