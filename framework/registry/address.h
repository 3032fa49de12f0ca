// The address that the registry publishes for a server listening on `ListenOn`.
//
// A listening address with a concrete host is published as it is. One without a host, or with
// 0.0.0.0, gets the machine's own address in place of the host: the POD_IP environment variable,
// or else the first IPv4 address of the first network interface that is up and not a loopback.
// When neither gives an address, ListenOn is published as it is.
// Thread-safety: plain functions; they read the environment and the interface list.
#pragma once

#include <functional>
#include <string>

namespace framework::registry {

// The published address for `listen_on`, with the machine's address from `local_address`,
// which is asked only when it is needed and gives an empty text when there is none.
std::string PublishedAddress(const std::string& listen_on,
                             const std::function<std::string()>& local_address);
// The same with POD_IP and the interfaces as the source of the machine's address.
std::string PublishedAddress(const std::string& listen_on);

// The first non-loopback IPv4 address (one written in IPv6 form included, given in dotted form)
// of the first interface that is up and not a loopback; empty when there is none.
std::string FirstInterfaceIPv4();

}  // namespace framework::registry
