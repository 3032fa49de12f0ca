// TlsSettings: how connections to Redis speak TLS, made once per client and shared by its
// connections.
//
// The server's certificate must chain to a trusted certificate and name the host (a DNS name, or
// an IP address as such): the CA file when one is given, else the system's trusted certificates
// (OpenSSL's default locations, which SSL_CERT_FILE and SSL_CERT_DIR can point elsewhere). A
// server that cannot prove who it is never sees the password or a token.
// Thread-safety: immutable after New(); any number of connections may use it at once.
#pragma once

#include <memory>
#include <string>

#include "framework/core/error.h"

struct ssl_ctx_st;
struct ssl_st;

namespace framework::redis {

class TlsSettings {
 public:
  // Fails when OpenSSL cannot make a context or read `ca_file`.
  static Result<std::shared_ptr<TlsSettings>> New(const std::string& ca_file);
  ~TlsSettings();
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  // A session for one connection to `host` over `fd`, not yet shaken hands; the caller frees it
  // with SSL_free.
  Result<ssl_st*> NewSession(int fd, const std::string& host) const;

 private:
  TlsSettings() = default;

  ssl_ctx_st* ctx_ = nullptr;
};

// The text of OpenSSL's latest error on this thread (its queue is then empty), or `fallback`.
std::string TlsErrorText(const std::string& fallback);

}  // namespace framework::redis
