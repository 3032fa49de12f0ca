#include "framework/redis/address.h"

#include <string>

#include "framework/core/host_port.h"

namespace framework::redis {
namespace {

constexpr HostPortRules kRules{.port = HostPortRules::Port::kNonZeroNumber,
                               .empty_host = "127.0.0.1"};

}  // namespace

Result<HostPort> SplitAddress(const std::string& address) {
  auto split = SplitHostPort(address, kRules);
  if (const HostPortFault* fault = std::get_if<HostPortFault>(&split)) {
    switch (*fault) {
      case HostPortFault::kBrackets:
        return Error::New("redis: bad address \"" + address + "\"");
      case HostPortFault::kNoPort:
        return Error::New("redis: missing port in address \"" + address + "\"");
      default:
        return Error::New("redis: bad port in address \"" + address + "\"");
    }
  }
  framework::HostPort& parts = std::get<framework::HostPort>(split);
  return HostPort{std::move(parts.host), std::move(*parts.port)};
}

}  // namespace framework::redis
