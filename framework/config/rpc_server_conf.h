// Settings of the RPC server host: the service settings plus listening address, registry
// publication, caller authentication, time limit, load shedding, health service and interceptor
// switches, with their schemas.
//
// Plain records whose member names are the configuration keys; zero values until loaded, the
// rules live in the schemas (rpc_server_conf.cc). Read-only after loading; safe to share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/config/redis_conf.h"
#include "framework/config/schema.h"
#include "framework/config/service_conf.h"
#include "framework/core/error.h"

namespace framework::config {

struct EtcdConf {
  std::vector<std::string> Hosts;
  std::string Key;
  int64_t ID = 0;
  std::string User;
  std::string Pass;
  std::string CertFile;
  std::string CertKeyFile;  // given exactly when CertFile is
  std::string CACertFile;   // given exactly when CertFile is
  bool InsecureSkipVerify = false;
};

struct StatConf {
  std::chrono::nanoseconds SlowThreshold{0};
  std::vector<std::string> IgnoreContentMethods;
};

struct MiddlewaresConf {
  bool Trace = false;
  bool Recover = false;
  bool Stat = false;
  // Qualified: the member takes the type's name.
  framework::config::StatConf StatConf;
  bool Prometheus = false;
  bool Breaker = false;
};

struct RpcServerConf : ServiceConf {
  std::string ListenOn;
  EtcdConf Etcd;
  bool Auth = false;
  RedisConf Redis;
  bool StrictControl = false;
  int64_t Timeout = 0;       // milliseconds; 0 or less sets no time limit
  int64_t CpuThreshold = 0;  // thousandths of CPU load; 0 sheds nothing
  bool Health = false;
  MiddlewaresConf Middlewares;
  int64_t MaxHandlerThreads = 0;  // handlers running at once; a call beyond waits, then is refused

  // Whether the server publishes itself in etcd: some host and a non-empty key are configured.
  bool HasEtcd() const;

  // With Auth on, the Redis host, type and key must be set: fails with "empty redis host",
  // "empty redis type" or "empty redis key", in that order. With Auth off, nothing is checked.
  Error Validate() const;
};

const Schema<EtcdConf>& EtcdConfSchema();
const Schema<StatConf>& StatConfSchema();
const Schema<MiddlewaresConf>& MiddlewaresConfSchema();
const Schema<RpcServerConf>& RpcServerConfSchema();

}  // namespace framework::config
