// Certificates for TLS tests, made by the openssl program: a certificate authority, a server
// certificate for 127.0.0.1 and a client certificate, both signed by that authority. Every call
// makes a new authority, so two sets do not trust each other.
// Thread-safety: a plain function; writes files in the folder given.
#pragma once

#include <string>

#include "framework/core/error.h"

namespace testing_support {

// Paths of the PEM files.
struct Certificates {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
};

// Writes a new set into `dir` (which must exist), the client's certificate for `client_name`.
framework::Result<Certificates> MakeCertificates(const std::string& dir,
                                                 const std::string& client_name = "client");

}  // namespace testing_support
