#include "framework/redis/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace framework::redis {
namespace {

bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

std::string TlsErrorText(const std::string& fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Result<std::shared_ptr<TlsSettings>> TlsSettings::New(const std::string& ca_file) {
  std::shared_ptr<TlsSettings> settings(new TlsSettings());
  settings->ctx_ = SSL_CTX_new(TLS_client_method());
  if (settings->ctx_ == nullptr) {
    return Error::New("redis tls: " + TlsErrorText("cannot make a context"));
  }
  SSL_CTX_set_min_proto_version(settings->ctx_, TLS1_2_VERSION);
  // A write that must be repeated after WANT_WRITE may come from a buffer that has grown.
  SSL_CTX_set_mode(settings->ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(settings->ctx_) != 1) {
      return Error::New("redis tls: cannot read the system's trusted certificates: " +
                        TlsErrorText("unreadable"));
    }
  } else if (SSL_CTX_load_verify_locations(settings->ctx_, ca_file.c_str(), nullptr) != 1) {
    return Error::New("redis tls: cannot read the CA file " + ca_file + ": " +
                      TlsErrorText("unreadable"));
  }
  SSL_CTX_set_verify(settings->ctx_, SSL_VERIFY_PEER, nullptr);
  return settings;
}

TlsSettings::~TlsSettings() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

Result<ssl_st*> TlsSettings::NewSession(int fd, const std::string& host) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return Error::New(TlsErrorText("cannot make a session"));
  bool ok = SSL_set_fd(ssl, fd) == 1;
  if (ok && IsIpAddress(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else if (ok) {
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    return Error::New(TlsErrorText("cannot set up the session"));
  }
  return ssl;
}

}  // namespace framework::redis
