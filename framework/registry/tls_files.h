// The TLS settings of an etcd client, read from PEM files.
// Thread-safety: a plain function; reads files only.
#pragma once

#include <string>

#include "framework/core/error.h"
#include "framework/registry/etcd_settings.h"

namespace framework::registry {

// Loads the client certificate and its key (the two must parse and belong together) and takes
// every certificate found in `ca_file` as a trusted root. A CA file without certificates gives
// no roots and no error. Fails with the file and the reason when a file cannot be read or the
// pair cannot be loaded.
Result<EtcdTls> LoadTls(const std::string& cert_file, const std::string& key_file,
                        const std::string& ca_file, bool insecure_skip_verify);

}  // namespace framework::registry
