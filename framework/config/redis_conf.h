// Settings of one Redis node: the Redis section of the RPC server (caller authentication) and the
// elements of a cache node list, with their schemas.
//
// Plain records whose member names are the configuration keys; zero values until loaded, the
// rules live in the schemas (redis_conf.cc). Read-only after loading; safe to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "framework/config/schema.h"

namespace framework::config {

// The members every Redis node setting shares.
struct RedisNodeConf {
  std::string Host;
  std::string Type;  // node or cluster
  std::string Pass;
  bool Tls = false;
  bool NonBlock = false;
  std::chrono::nanoseconds PingTimeout{0};
};

// The Redis section: the node plus the key that holds the callers' credentials.
struct RedisConf : RedisNodeConf {
  std::string Key;
};

// One element of a cache node list.
struct CacheNodeConf : RedisNodeConf {
  int64_t Weight = 0;
};

const Schema<RedisNodeConf>& RedisNodeConfSchema();
const Schema<RedisConf>& RedisConfSchema();
const Schema<CacheNodeConf>& CacheNodeConfSchema();

}  // namespace framework::config
