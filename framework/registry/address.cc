#include "framework/registry/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace framework::registry {
namespace {

// The IPv4 address of `address` in dotted form, unless it is none or a loopback address.
std::string NonLoopbackIPv4(const sockaddr* address) {
  in_addr v4{};
  if (address->sa_family == AF_INET) {
    v4 = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return "";
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
  } else {
    return "";
  }
  if ((ntohl(v4.s_addr) >> 24) == 127) return "";
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr ? text : "";
}

}  // namespace

std::string PublishedAddress(const std::string& listen_on,
                             const std::function<std::string()>& local_address) {
  const size_t colon = listen_on.find(':');
  const std::string_view host = std::string_view(listen_on).substr(0, colon);
  if (!host.empty() && host != "0.0.0.0") return listen_on;
  const std::string local = local_address();
  if (local.empty()) return listen_on;
  return colon == std::string::npos ? local : local + listen_on.substr(colon);
}

std::string PublishedAddress(const std::string& listen_on) {
  return PublishedAddress(listen_on, [] {
    const char* pod_ip = std::getenv("POD_IP");
    if (pod_ip != nullptr && *pod_ip != '\0') return std::string(pod_ip);
    return FirstInterfaceIPv4();
  });
}

std::string FirstInterfaceIPv4() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return "";
  // The interfaces in the system's order (by index), each with its addresses in list order.
  std::string found;
  if (struct if_nameindex* names = if_nameindex()) {
    for (const struct if_nameindex* name = names; name->if_index != 0 && found.empty(); ++name) {
      bool usable = false;
      for (const ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
        if (std::strcmp(a->ifa_name, name->if_name) != 0) continue;
        usable = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_LOOPBACK) == 0;
        break;
      }
      if (!usable) continue;
      for (const ifaddrs* a = all; a != nullptr && found.empty(); a = a->ifa_next) {
        if (a->ifa_addr == nullptr || std::strcmp(a->ifa_name, name->if_name) != 0) continue;
        found = NonLoopbackIPv4(a->ifa_addr);
      }
      // Only the first usable interface counts, whether it has an address or not.
      break;
    }
    if_freenameindex(names);
  }
  freeifaddrs(all);
  return found;
}

}  // namespace framework::registry
