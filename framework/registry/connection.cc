#include "framework/registry/connection.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <mutex>

#include "framework/core/call_context.h"

namespace framework::registry {
namespace {

// A restarted etcd is found again within a few seconds instead of the library's two minutes.
constexpr int kMaxReconnectBackoffMs = 2000;

std::shared_ptr<grpc::ChannelCredentials> Credentials(const std::optional<EtcdTls>& tls) {
  if (!tls) return grpc::InsecureChannelCredentials();
  grpc::experimental::TlsChannelCredentialsOptions options;
  const bool verify = !tls->insecure_skip_verify;
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      tls->roots,
      std::vector<grpc::experimental::IdentityKeyCertPair>{{tls->private_key, tls->cert_chain}});
  options.set_certificate_provider(provider);
  options.watch_identity_key_cert_pairs();
  // Unwatched roots would make the library trust the system's; an empty set must trust nothing,
  // so the roots are watched whenever the server's chain is checked.
  if (verify || !tls->roots.empty()) options.watch_root_certs();
  if (!verify) {
    options.set_verify_server_certs(false);
    options.set_certificate_verifier(
        std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    options.set_check_call_host(false);
  }
  return grpc::experimental::TlsCredentials(options);
}

}  // namespace

EtcdEndpoint::EtcdEndpoint(std::string address, std::shared_ptr<grpc::Channel> channel)
    : address(std::move(address)),
      channel(std::move(channel)),
      kv(etcdserverpb::KV::NewStub(this->channel)),
      lease(etcdserverpb::Lease::NewStub(this->channel)),
      cluster(etcdserverpb::Cluster::NewStub(this->channel)),
      maintenance(etcdserverpb::Maintenance::NewStub(this->channel)),
      auth(etcdserverpb::Auth::NewStub(this->channel)),
      watch(etcdserverpb::Watch::NewStub(this->channel)) {}

std::string EndpointAddress(const std::string& endpoint) {
  for (const char* scheme : {"http://", "https://"}) {
    if (endpoint.rfind(scheme, 0) == 0)
      return endpoint.substr(std::char_traits<char>::length(scheme));
  }
  return endpoint;
}

Error StatusError(const grpc::Status& status) {
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return ErrDeadlineExceeded();
  std::string text = status.error_message();
  if (text.empty())
    text = "etcdclient: call failed with status " + std::to_string(status.error_code());
  return Error::WithCode(status.error_code(), std::move(text));
}

EtcdConnection::EtcdConnection(const std::optional<EtcdTls>& tls,
                               std::optional<EtcdAccount> account)
    : credentials_(Credentials(tls)), account_(std::move(account)) {}

void EtcdConnection::SetEndpoints(const std::vector<std::string>& addresses) {
  std::vector<std::shared_ptr<const EtcdEndpoint>> old;
  std::string in_use;
  {
    std::lock_guard<Mutex> lock(mu_);
    old = endpoints_;
    if (current_ < endpoints_.size()) in_use = endpoints_[current_]->address;
  }
  // Channels are made without the lock: making one may resolve names.
  std::vector<std::shared_ptr<const EtcdEndpoint>> fresh;
  size_t current = 0;
  for (const std::string& address : addresses) {
    auto same =
        std::find_if(old.begin(), old.end(), [&](const auto& e) { return e->address == address; });
    if (same != old.end()) {
      fresh.push_back(*same);
    } else {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
      fresh.push_back(std::make_shared<const EtcdEndpoint>(
          address, grpc::CreateCustomChannel(address, credentials_, args)));
    }
    if (address == in_use) current = fresh.size() - 1;
  }
  std::lock_guard<Mutex> lock(mu_);
  endpoints_ = std::move(fresh);
  current_ = current;
}

std::vector<std::shared_ptr<const EtcdEndpoint>> EtcdConnection::Endpoints() const {
  std::lock_guard<Mutex> lock(mu_);
  std::vector<std::shared_ptr<const EtcdEndpoint>> ordered;
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    ordered.push_back(endpoints_[(current_ + i) % endpoints_.size()]);
  }
  return ordered;
}

std::vector<std::string> EtcdConnection::Addresses() const {
  std::vector<std::string> addresses;
  for (const auto& endpoint : Endpoints()) addresses.push_back(endpoint->address);
  return addresses;
}

void EtcdConnection::Use(const EtcdEndpoint& endpoint) {
  std::lock_guard<Mutex> lock(mu_);
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    if (endpoints_[i].get() == &endpoint) current_ = i;
  }
}

std::shared_ptr<const EtcdEndpoint> EtcdConnection::Current() const {
  std::lock_guard<Mutex> lock(mu_);
  if (endpoints_.empty()) return nullptr;
  return endpoints_[current_ % endpoints_.size()];
}

void EtcdConnection::MoveOn(const EtcdEndpoint& failed) {
  std::lock_guard<Mutex> lock(mu_);
  if (endpoints_.empty() || endpoints_[current_ % endpoints_.size()].get() != &failed) return;
  current_ = (current_ + 1) % endpoints_.size();
}

void EtcdConnection::AddToken(grpc::ClientContext& context) const {
  std::string token;
  {
    std::lock_guard<Mutex> lock(mu_);
    token = token_;
  }
  if (!token.empty()) context.AddMetadata("token", token);
}

bool EtcdConnection::TokenRefused(const grpc::Status& status) const {
  return account_.has_value() && status.error_code() == grpc::StatusCode::UNAUTHENTICATED;
}

grpc::Status EtcdConnection::Invoke(const Call& call) {
  bool authenticated_again = false;
  grpc::Status status(grpc::StatusCode::UNAVAILABLE, "etcdclient: no available endpoints");
  size_t tries_left = Endpoints().size();
  while (tries_left > 0) {
    std::shared_ptr<const EtcdEndpoint> endpoint = Current();
    if (!endpoint) break;
    auto context = std::make_shared<grpc::ClientContext>();
    AddToken(*context);
    status = call(endpoint, context);
    if (TokenRefused(status) && !authenticated_again) {
      authenticated_again = true;
      if (Authenticate(std::nullopt)) return status;
      continue;
    }
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return status;
    MoveOn(*endpoint);
    --tries_left;
  }
  return status;
}

Error EtcdConnection::Authenticate(std::optional<std::chrono::system_clock::time_point> deadline) {
  if (!account_) return {};
  etcdserverpb::AuthenticateRequest request;
  request.set_name(account_->user);
  request.set_password(account_->password);
  grpc::Status status(grpc::StatusCode::UNAVAILABLE, "etcdclient: no available endpoints");
  for (const auto& endpoint : Endpoints()) {
    grpc::ClientContext context;
    if (deadline) {
      context.set_deadline(*deadline);
      context.set_wait_for_ready(true);
    }
    etcdserverpb::AuthenticateResponse response;
    status = endpoint->auth->Authenticate(&context, request, &response);
    if (status.ok()) {
      std::lock_guard<Mutex> lock(mu_);
      token_ = response.token();
      return {};
    }
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE &&
        status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
      break;
    }
  }
  return StatusError(status);
}

}  // namespace framework::registry
