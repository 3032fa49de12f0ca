#include "framework/registry/balanced_channel.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <mutex>
#include <utility>

namespace framework::registry {

namespace {

enum class Family { kNone, kIPv4, kIPv6 };

// The family of an address "a.b.c.d:port" or "[v6]:port"; kNone for anything else.
Family FamilyOf(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return Family::kNone;
  for (size_t i = colon + 1; i < address.size(); ++i) {
    if (address[i] < '0' || address[i] > '9') return Family::kNone;
  }
  if (colon + 6 < address.size() || std::stoul(address.substr(colon + 1)) > 65535) {
    return Family::kNone;
  }
  std::string host = address.substr(0, colon);
  unsigned char bytes[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, host.c_str(), bytes) == 1 ? Family::kIPv6 : Family::kNone;
  }
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ? Family::kIPv4 : Family::kNone;
}

std::string Join(const char* scheme, const std::vector<std::string>& addresses) {
  std::string target = scheme;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) target += ',';
    target += addresses[i];
  }
  return target;
}

}  // namespace

const char kBalancedServiceConfig[] =
    R"({"loadBalancingConfig":[{"round_robin":{}}],"healthCheckConfig":{"serviceName":""}})";

std::string BalancedTarget(const std::vector<std::string>& addresses) {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
  for (const std::string& address : addresses) {
    switch (FamilyOf(address)) {
      case Family::kIPv4:
        v4.push_back(address);
        break;
      case Family::kIPv6:
        v6.push_back(address);
        break;
      case Family::kNone:
        break;
    }
  }
  if (!v4.empty()) return Join("ipv4:", v4);
  if (!v6.empty()) return Join("ipv6:", v6);
  return "";
}

BalancedChannel::BalancedChannel(std::shared_ptr<Resolver> resolver,
                                 std::shared_ptr<grpc::ChannelCredentials> credentials)
    : resolver_(std::move(resolver)), credentials_(std::move(credentials)) {}

bool BalancedChannel::Replaces(const Made& next, const Made& current) {
  if (!next.channel || !current.channel) return true;
  if (next.channel->GetState(true) == GRPC_CHANNEL_READY) return true;
  if (current.channel->GetState(false) != GRPC_CHANNEL_READY) return true;
  return std::chrono::steady_clock::now() - next.at >= kReadyWait;
}

BalancedChannel::Made BalancedChannel::Refresh() {
  const uint64_t version = resolver_->Version();
  std::optional<Made> current;
  std::optional<Made> next;
  {
    std::lock_guard<Mutex> lock(mu_);
    current = current_;
    next = next_;
  }
  const uint64_t newest = next ? next->version : current ? current->version : 0;
  if (!current || newest < version) {
    // The addresses may be newer than `version`; the next call then makes a channel once more.
    Made fresh;
    fresh.version = version;
    fresh.target = BalancedTarget(resolver_->Addresses());
    fresh.at = std::chrono::steady_clock::now();
    if (!fresh.target.empty()) {
      grpc::ChannelArguments args;
      args.SetServiceConfigJSON(kBalancedServiceConfig);
      fresh.channel = grpc::CreateCustomChannel(fresh.target, credentials_, args);
    }
    next = std::move(fresh);
  }
  const bool replace = next && (!current || Replaces(*next, *current));
  std::lock_guard<Mutex> lock(mu_);
  // Another caller may have moved on meanwhile; a channel never replaces a newer one.
  if (next && (!next_ || next_->version < next->version) &&
      (!current_ || current_->version < next->version)) {
    next_ = next;
  }
  if (replace && next_ && next_->version == next->version) {
    current_ = std::move(next_);
    next_.reset();
  }
  return *current_;
}

Result<std::shared_ptr<grpc::Channel>> BalancedChannel::Get() {
  const Made current = Refresh();
  if (!current.channel) {
    return Error::WithCode(static_cast<int>(grpc::StatusCode::UNAVAILABLE),
                           "no instance is published under " + resolver_->Key());
  }
  return current.channel;
}

std::string BalancedChannel::Target() { return Refresh().target; }

}  // namespace framework::registry
