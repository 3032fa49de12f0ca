#include "framework/registry/resolver.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "framework/core/thread.h"
#include "framework/logging/logx.h"
#include "framework/registry/clients.h"

namespace framework::registry {

namespace logx = logging::logx;

namespace {

// Pause before a broken watch, or a failed read, is tried again.
constexpr auto kRetryPause = std::chrono::milliseconds(500);

}  // namespace

Result<std::unique_ptr<Resolver>> Resolver::Start(const std::vector<std::string>& etcd_hosts,
                                                  const std::string& key) {
  auto client = GetClient(etcd_hosts);
  if (!client.ok()) return client.error();
  return Start(std::move(client).value(), key);
}

Result<std::unique_ptr<Resolver>> Resolver::Start(std::shared_ptr<EtcdClient> client,
                                                  const std::string& key) {
  std::unique_ptr<Resolver> resolver(new Resolver(std::move(client), key));
  auto listing = resolver->client_->List(resolver->prefix_);
  if (!listing.ok()) return listing.error();
  resolver->Adopt(std::move(listing).value());
  resolver->task_ = StartThread("etcd-resolver", [raw = resolver.get()] { raw->Loop(); });
  return resolver;
}

Resolver::Resolver(std::shared_ptr<EtcdClient> client, std::string key)
    : client_(std::move(client)), key_(std::move(key)), prefix_(key_ + "/") {}

Resolver::~Resolver() {
  std::shared_ptr<KeyWatch> watch;
  {
    std::lock_guard<Mutex> lock(mu_);
    stopping_ = true;
    watch = watch_;
  }
  changed_.notify_all();
  if (watch) watch->Stop();
  if (task_.joinable()) task_.join();
}

std::vector<std::string> Resolver::Addresses() const {
  std::lock_guard<Mutex> lock(mu_);
  return addresses_;
}

uint64_t Resolver::Version() const {
  std::lock_guard<Mutex> lock(mu_);
  return version_;
}

uint64_t Resolver::WaitForChange(uint64_t seen, std::chrono::milliseconds timeout) const {
  auto lock = mu_.Lock();
  mu_.WaitFor(changed_, lock, timeout, [&] { return version_ != seen || stopping_; });
  return version_;
}

bool Resolver::Stopping() const {
  std::lock_guard<Mutex> lock(mu_);
  return stopping_;
}

bool Resolver::WaitForStop(std::chrono::milliseconds pause) {
  auto lock = mu_.Lock();
  return mu_.WaitFor(changed_, lock, pause, [this] { return stopping_; });
}

void Resolver::Publish(std::map<std::string, std::string> entries) {
  entries_ = std::move(entries);
  std::set<std::string> distinct;
  for (const auto& [key, address] : entries_) {
    if (!address.empty()) distinct.insert(address);
  }
  std::vector<std::string> addresses(distinct.begin(), distinct.end());
  {
    std::lock_guard<Mutex> lock(mu_);
    if (addresses == addresses_) return;
    addresses_ = std::move(addresses);
    ++version_;
  }
  changed_.notify_all();
}

void Resolver::Adopt(PrefixListing listing) {
  std::map<std::string, std::string> entries;
  for (auto& entry : listing.entries) entries[entry.key] = std::move(entry.value);
  revision_ = listing.revision;
  Publish(std::move(entries));
}

void Resolver::Failed(const Error& error) {
  if (failing_) return;
  failing_ = true;
  logx::Errorf("etcd resolver %s: %s", key_.c_str(), error.Text().c_str());
}

void Resolver::Loop() {
  bool relist = false;
  for (;;) {
    if (relist) {
      auto listing = client_->List(prefix_);
      if (!listing.ok()) {
        Failed(listing.error());
        if (WaitForStop(kRetryPause)) return;
        continue;
      }
      Adopt(std::move(listing).value());
      relist = false;
    }
    // Kept where the destructor finds it before it opens, so that a stop need not wait for an
    // etcd that takes the stream but never confirms the watch.
    const std::shared_ptr<KeyWatch> watch = client_->NewWatch();
    {
      std::lock_guard<Mutex> lock(mu_);
      if (stopping_) return;
      watch_ = watch;
    }
    if (Error error = watch->Open(prefix_, revision_ + 1)) {
      relist = error.Is(ErrWatchCompacted());
      if (!relist && !Stopping()) Failed(error);
      {
        std::lock_guard<Mutex> lock(mu_);
        watch_.reset();
      }
      if (WaitForStop(kRetryPause)) return;
      continue;
    }
    if (failing_) {
      failing_ = false;
      logx::Infof("etcd resolver %s: watching again from revision %d", key_.c_str(), revision_ + 1);
    }
    for (;;) {
      auto changes = watch->Next();
      if (!changes.ok()) {
        relist = changes.error().Is(ErrWatchCompacted());
        if (!relist && !Stopping()) Failed(changes.error());
        break;
      }
      auto entries = entries_;
      for (auto& change : changes.value()) {
        if (change.deleted) {
          entries.erase(change.key);
        } else {
          entries[change.key] = std::move(change.value);
        }
        revision_ = std::max(revision_, change.revision);
      }
      Publish(std::move(entries));
    }
    {
      std::lock_guard<Mutex> lock(mu_);
      watch_.reset();
    }
    if (WaitForStop(kRetryPause)) return;
  }
}

}  // namespace framework::registry
