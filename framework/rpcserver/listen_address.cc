/*
 * Checks the text of a listen address, and tries it out on the system, before a server is started
 * on it. Parsing splits host and port and builds the form for gRPC; the probe takes the parsed
 * address and uses the original text only in its error messages, so both steps report failures in
 * the same words.
 */
#include "framework/rpcserver/listen_address.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/core/host_port.h"

namespace framework::rpcserver {

namespace {

constexpr HostPortRules kRules{.bare_colons = HostPortRules::BareColons::kRefused};

Error Refused(const std::string& text, const std::string& why) {
  return Error::New("cannot listen on \"" + text + "\": " + why);
}

}  // namespace

Result<ListenAddress> ParseListenAddress(const std::string& text) {
  // Comes before the split, so "unix:/tmp/action.sock" is refused for its kind and not for a bad
  // port.
  if (text.find('/') != std::string::npos) {
    return Refused(text, "only a TCP address, host:port, can be served");
  }
  auto split = SplitHostPort(text, kRules);
  if (const HostPortFault* fault = std::get_if<HostPortFault>(&split)) {
    switch (*fault) {
      case HostPortFault::kBrackets:
        return Refused(text, "an IPv6 host in brackets is followed by :port");
      case HostPortFault::kNoPort:
        return Refused(text, "the port is missing (host:port)");
      case HostPortFault::kBareColons:
        return Refused(text, "an IPv6 host goes in brackets, as [::1]:port");
      case HostPortFault::kBadPort:
        return Refused(text, "the port must be a number from 0 to 65535");
    }
  }
  HostPort& parts = std::get<HostPort>(split);
  ListenAddress address;
  address.host = std::move(parts.host);
  address.port = parts.number;
  // Brackets were removed by the split and are put back for a host with colons: "::1" and 8080
  // give "[::1]:8080". An empty host becomes "[::]".
  const std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]"
                           : address.host.empty()                      ? "[::]"
                                                                       : address.host;
  address.grpc = host + ":" + std::to_string(address.port);
  return address;
}

Error ProbeListen(const std::string& text, const ListenAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  // A null host together with AI_PASSIVE yields the wildcard address. Port 0 lets the system pick
  // a free port when binding.
  const int status = getaddrinfo(address.host.empty() ? nullptr : address.host.c_str(),
                                 port.c_str(), &hints, &found);
  if (status != 0) return Refused(text, gai_strerror(status));
  Error error;
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    error = Refused(text, std::strerror(errno));
  } else {
    // As the library binds: a port in TIME_WAIT is no obstacle.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The reason is taken from errno before close, which could overwrite it.
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0)
      error = Refused(text, std::strerror(errno));
    close(fd);
  }
  freeaddrinfo(found);
  return error;
}

}  // namespace framework::rpcserver
