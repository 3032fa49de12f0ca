#include "framework/registry/etcd_client.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "framework/core/thread.h"

namespace framework::registry {
namespace {

// What one endpoint answered to the status question asked at dial time.
struct StatusAnswer {
  grpc::ClientContext context;
  etcdserverpb::StatusRequest request;
  etcdserverpb::StatusResponse response;
  grpc::Status status;
  bool done = false;
};

}  // namespace

bool SupportedVersion(const std::string& version) {
  int major = 0;
  int minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) return false;
  return major > 3 || (major == 3 && minor >= 2);
}

EtcdClient::EtcdClient(EtcdClientOptions options)
    : options_(std::move(options)),
      connection_(std::make_shared<EtcdConnection>(options_.tls, options_.account)) {
  std::vector<std::string> addresses;
  for (const std::string& endpoint : options_.endpoints) {
    addresses.push_back(EndpointAddress(endpoint));
  }
  connection_->SetEndpoints(addresses);
}

Result<std::shared_ptr<EtcdClient>> EtcdClient::Create(EtcdClientOptions options) {
  std::shared_ptr<EtcdClient> client(new EtcdClient(std::move(options)));
  if (Error error = client->Dial()) return error;
  if (client->options_.sync_interval.count() > 0) {
    client->sync_ = StartThread("etcd-sync", [raw = client.get()] { raw->SyncLoop(); });
  }
  return client;
}

EtcdClient::~EtcdClient() {
  {
    std::lock_guard<Mutex> lock(mu_);
    stopping_ = true;
  }
  stop_changed_.notify_all();
  if (sync_.joinable()) sync_.join();
}

Error EtcdClient::Dial() {
  const auto deadline = std::chrono::system_clock::now() + options_.dial_timeout;
  const auto endpoints = connection_->Endpoints();
  // Every endpoint is asked at once, so that a dead one does not use up the others' time.
  std::vector<std::unique_ptr<StatusAnswer>> answers;
  Mutex mu;
  std::condition_variable all_done;
  for (const auto& endpoint : endpoints) {
    answers.push_back(std::make_unique<StatusAnswer>());
    StatusAnswer* answer = answers.back().get();
    answer->context.set_deadline(deadline);
    answer->context.set_wait_for_ready(true);
    endpoint->maintenance->async()->Status(&answer->context, &answer->request, &answer->response,
                                           [answer, &mu, &all_done](grpc::Status status) {
                                             // Notified under the lock: the waiter may return,
                                             // and end `all_done`, as soon as it is released.
                                             std::lock_guard<Mutex> lock(mu);
                                             answer->status = std::move(status);
                                             answer->done = true;
                                             all_done.notify_all();
                                           });
  }
  const auto answered_recent = [](const std::unique_ptr<StatusAnswer>& a) {
    return a->done && a->status.ok() && SupportedVersion(a->response.version());
  };
  const auto all_answered = [&] {
    return std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a->done; });
  };
  {
    auto lock = mu.Lock();
    mu.Wait(all_done, lock, [&] {
      return all_answered() || std::any_of(answers.begin(), answers.end(), answered_recent);
    });
  }
  // One recent member is enough: the questions still open are called off, and their callbacks
  // awaited, since they write into `answers`.
  for (auto& answer : answers) answer->context.TryCancel();
  {
    auto lock = mu.Lock();
    mu.Wait(all_done, lock, all_answered);
  }

  Error failure;
  bool answered_old = false;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answered_recent(answers[i])) {
      connection_->Use(*endpoints[i]);
      return connection_->Authenticate(deadline);
    }
    if (answers[i]->status.ok()) {
      answered_old = true;
    } else if (!failure) {
      failure = StatusError(answers[i]->status);
    }
  }
  if (answered_old) return Error::New("etcdclient: old cluster version");
  return failure ? failure : Error::New("etcdclient: no endpoints");
}

Result<int64_t> EtcdClient::Grant(int64_t ttl_seconds) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttl_seconds);
  etcdserverpb::LeaseGrantResponse response;
  const grpc::Status status = connection_->Invoke([&](const auto& endpoint, const auto& context) {
    return endpoint->lease->LeaseGrant(context.get(), request, &response);
  });
  if (!status.ok()) return StatusError(status);
  if (!response.error().empty()) return Error::New(response.error());
  return response.id();
}

Error EtcdClient::Put(const std::string& key, const std::string& value, int64_t lease) {
  etcdserverpb::PutRequest request;
  request.set_key(key);
  request.set_value(value);
  request.set_lease(lease);
  etcdserverpb::PutResponse response;
  const grpc::Status status = connection_->Invoke([&](const auto& endpoint, const auto& context) {
    return endpoint->kv->Put(context.get(), request, &response);
  });
  return status.ok() ? Error() : StatusError(status);
}

Result<PrefixListing> EtcdClient::List(const std::string& prefix) {
  etcdserverpb::RangeRequest request;
  request.set_key(prefix);
  request.set_range_end(PrefixEnd(prefix));
  etcdserverpb::RangeResponse response;
  const grpc::Status status = connection_->Invoke([&](const auto& endpoint, const auto& context) {
    context->set_deadline(std::chrono::system_clock::now() + kListLimit);
    return endpoint->kv->Range(context.get(), request, &response);
  });
  if (!status.ok()) return StatusError(status);
  PrefixListing listing;
  listing.revision = response.header().revision();
  for (const auto& kv : response.kvs()) listing.entries.push_back({kv.key(), kv.value()});
  return listing;
}

std::shared_ptr<KeyWatch> EtcdClient::NewWatch() { return std::make_shared<KeyWatch>(connection_); }

Error EtcdClient::Revoke(int64_t lease) {
  etcdserverpb::LeaseRevokeRequest request;
  request.set_id(lease);
  etcdserverpb::LeaseRevokeResponse response;
  const grpc::Status status = connection_->Invoke([&](const auto& endpoint, const auto& context) {
    return endpoint->lease->LeaseRevoke(context.get(), request, &response);
  });
  return status.ok() ? Error() : StatusError(status);
}

Result<std::shared_ptr<LeaseKeeper>> EtcdClient::KeepAlive(int64_t lease, int64_t ttl_seconds,
                                                           const Clock& clock) {
  return LeaseKeeper::Open(connection_, lease, ttl_seconds, clock);
}

Error EtcdClient::SyncEndpoints() {
  etcdserverpb::MemberListRequest request;
  etcdserverpb::MemberListResponse response;
  const grpc::Status status = connection_->Invoke([&](const auto& endpoint, const auto& context) {
    return endpoint->cluster->MemberList(context.get(), request, &response);
  });
  if (!status.ok()) return StatusError(status);
  std::vector<std::string> addresses;
  for (const auto& member : response.members()) {
    for (const std::string& url : member.clienturls()) addresses.push_back(EndpointAddress(url));
  }
  // A member list without client addresses (members still joining) would leave nothing to call.
  if (!addresses.empty()) connection_->SetEndpoints(addresses);
  return {};
}

std::vector<std::string> EtcdClient::Endpoints() const { return connection_->Addresses(); }

void EtcdClient::SyncLoop() {
  for (;;) {
    {
      auto lock = mu_.Lock();
      if (mu_.WaitFor(stop_changed_, lock, options_.sync_interval, [this] { return stopping_; })) {
        return;
      }
    }
    // A failed refresh keeps the list as it is; the next one tries again.
    SyncEndpoints();
  }
}

}  // namespace framework::registry
