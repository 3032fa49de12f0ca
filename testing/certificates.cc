/*
 * Runs the openssl program to make a throwaway authority and then two certificates signed by it,
 * passing everything through files in one folder. The authority comes first because Issue() reads
 * its ca.crt and ca.key. The first failing step ends the work, and files already written stay in
 * the folder.
 */
#include "testing/certificates.h"

#include <vector>

#include "testing/files.h"
#include "testing/process.h"

namespace testing_support {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// A key (P-256) and a certificate for `name` with `extensions`, signed by the authority in `dir`.
framework::Error Issue(const std::string& dir, const std::string& stem, const std::string& name,
                       const std::string& extensions) {
  const std::string base = dir + "/" + stem;
  WriteFile(base + ".ext", extensions);
  // The -subj option stops openssl from prompting, and -nodes leaves the key unencrypted so that a
  // server can load it without a passphrase.
  if (auto made =
          RunToEnd(kOpenssl, {"req", "-new", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", base + ".key",
                              "-out", base + ".csr", "-subj", "/CN=" + name});
      !made.ok()) {
    return made.error();
  }
  // The extensions are given at signing because they are not part of the request made above.
  auto signed_cert =
      RunToEnd(kOpenssl, {"x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.crt", "-CAkey",
                          dir + "/ca.key", "-CAcreateserial", "-days", "2", "-out", base + ".crt",
                          "-extfile", base + ".ext"});
  return signed_cert.ok() ? framework::Error() : signed_cert.error();
}

}  // namespace

framework::Result<Certificates> MakeCertificates(const std::string& dir,
                                                 const std::string& client_name) {
  if (auto ca = RunToEnd(
          kOpenssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2",
                     "-subj", "/CN=test authority"});
      !ca.ok()) {
    return ca.error();
  }
  // TLS clients that connect to an IP address check it against subjectAltName, so the common name
  // alone would not do.
  if (auto error = Issue(dir, "server", "127.0.0.1",
                         "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n")) {
    return error;
  }
  if (auto error = Issue(dir, "client", client_name, "extendedKeyUsage=clientAuth\n")) {
    return error;
  }
  // Filled by position: the members are all strings, so the compiler would not notice a swapped
  // pair.
  return Certificates{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key",
                      dir + "/client.crt", dir + "/client.key"};
}

}  // namespace testing_support
