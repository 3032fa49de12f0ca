#include "framework/registry/clients.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "framework/core/mutex.h"
#include "framework/core/shared_mutex.h"
#include "framework/core/single_flight.h"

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
  SingleFlight<std::shared_ptr<EtcdClient>> creations;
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

std::shared_ptr<EtcdClient> Known(const std::string& key) {
  std::lock_guard<Mutex> lock(TheClients().mu);
  return Find(TheClients().by_key, key).value_or(nullptr);
}

Result<std::shared_ptr<EtcdClient>> Make(const std::vector<std::string>& endpoints,
                                         const std::string& key) {
  // A creation that ended since the caller looked has left its client.
  if (auto known = Known(key)) return known;
  EtcdClientOptions options;
  options.endpoints = endpoints;
  {
    std::shared_lock<SharedMutex> lock(TheSettings().mu);
    options.account = Find(TheSettings().accounts, key);
    options.tls = Find(TheSettings().tls, key);
  }
  auto made = EtcdClient::Create(std::move(options));
  if (!made.ok()) return made.error();
  std::lock_guard<Mutex> lock(TheClients().mu);
  TheClients().by_key.emplace(key, made.value());
  return made.value();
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
  if (auto known = Known(key)) return known;
  return TheClients().creations.Do(key, [&] { return Make(endpoints, key); }).result;
}

}  // namespace framework::registry
