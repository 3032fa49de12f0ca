// The account and TLS settings of an etcd client.
// Plain values; safe to copy and share once filled.
#pragma once

#include <string>

namespace framework::registry {

struct EtcdAccount {
  std::string user;
  std::string password;
};

// PEM texts of the client's identity and of the roots it trusts.
struct EtcdTls {
  std::string cert_chain;
  std::string private_key;
  std::string roots;  // may hold no certificate: then no server certificate is trusted
  bool insecure_skip_verify = false;
};

}  // namespace framework::registry
