// Where the entries of this process live, as DatabaseStorageType says: 0 the local table, 1 the
// remote log service, any other value both (the local table first).
#pragma once

#include "cmd/action/rpc/internal/config/config.h"

namespace logic {

enum class Storage { kLocal, kRemote, kBoth };

inline Storage StorageOf(const config::Config& c) {
  if (c.DatabaseStorageType == 0) return Storage::kLocal;
  if (c.DatabaseStorageType == 1) return Storage::kRemote;
  return Storage::kBoth;
}

}  // namespace logic
