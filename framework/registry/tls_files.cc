#include "framework/registry/tls_files.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace framework::registry {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Result<std::string> ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Error::New("open " + path + ": " + std::strerror(errno));
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) return Error::New("read " + path + ": " + std::strerror(errno));
  return content.str();
}

Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every CERTIFICATE block of `pem` that parses, written out again as PEM; other blocks and
// blocks that do not parse are skipped.
std::string Certificates(const std::string& pem) {
  Bio in = MemoryBio(pem);
  Bio out(BIO_new(BIO_s_mem()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &length) != 1) break;
    const unsigned char* cursor = data;
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
      Cert cert(d2i_X509(nullptr, &cursor, length));
      if (cert) PEM_write_bio_X509(out.get(), cert.get());
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  char* text = nullptr;
  const long size = BIO_get_mem_data(out.get(), &text);
  return size > 0 ? std::string(text, static_cast<size_t>(size)) : std::string();
}

}  // namespace

Result<EtcdTls> LoadTls(const std::string& cert_file, const std::string& key_file,
                        const std::string& ca_file, bool insecure_skip_verify) {
  auto cert_pem = ReadAll(cert_file);
  if (!cert_pem.ok()) return cert_pem.error();
  auto key_pem = ReadAll(key_file);
  if (!key_pem.ok()) return key_pem.error();

  Bio cert_in = MemoryBio(cert_pem.value());
  Cert cert(PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error::New("tls: no certificate found in " + cert_file);
  Bio key_in = MemoryBio(key_pem.value());
  Key key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
  if (!key) return Error::New("tls: no private key found in " + key_file);
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return Error::New("tls: private key in " + key_file + " does not match the certificate in " +
                      cert_file);
  }

  auto ca_pem = ReadAll(ca_file);
  if (!ca_pem.ok()) return ca_pem.error();
  EtcdTls tls;
  tls.cert_chain = std::move(cert_pem).value();
  tls.private_key = std::move(key_pem).value();
  tls.roots = Certificates(ca_pem.value());
  tls.insecure_skip_verify = insecure_skip_verify;
  return tls;
}

}  // namespace framework::registry
