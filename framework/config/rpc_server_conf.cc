/*
 * Describes the RPC server's settings as schemas nested in one another, and answers questions
 * about a loaded record that span several fields. The server schema takes in the service keys
 * first, then adds its own, with the etcd, Redis and middleware sections read by their own
 * schemas. Validate covers what key rules cannot express: the Redis section may be left out, yet
 * its values are needed once Auth is on.
 */
#include "framework/config/rpc_server_conf.h"

namespace framework::config {

bool RpcServerConf::HasEtcd() const { return !Etcd.Hosts.empty() && !Etcd.Key.empty(); }

Error RpcServerConf::Validate() const {
  if (!Auth) return {};
  // With Auth on and no Redis section, the record still holds zero values, so this first check
  // reports it.
  if (Redis.Host.empty()) return Error::New("empty redis host");
  if (Redis.Type.empty()) return Error::New("empty redis type");
  if (Redis.Key.empty()) return Error::New("empty redis key");
  return {};
}

const Schema<EtcdConf>& EtcdConfSchema() {
  // The paired keys tie three settings together: CertFile alone fails on CertKeyFile, which is
  // checked before CACertFile.
  static const Schema<EtcdConf> schema =
      Schema<EtcdConf>()
          .Add(Key("Hosts"), &EtcdConf::Hosts)
          .Add(Key("Key"), &EtcdConf::Key)
          .Add(Key("ID").Optional(), &EtcdConf::ID)
          .Add(Key("User").Optional(), &EtcdConf::User)
          .Add(Key("Pass").Optional(), &EtcdConf::Pass)
          .Add(Key("CertFile").Optional(), &EtcdConf::CertFile)
          .Add(Key("CertKeyFile").PairedWith("CertFile"), &EtcdConf::CertKeyFile)
          .Add(Key("CACertFile").PairedWith("CertFile"), &EtcdConf::CACertFile)
          .Add(Key("InsecureSkipVerify").Optional(), &EtcdConf::InsecureSkipVerify);
  return schema;
}

const Schema<StatConf>& StatConfSchema() {
  static const Schema<StatConf> schema =
      Schema<StatConf>()
          .Add(Key("SlowThreshold").Default("500ms"), &StatConf::SlowThreshold)
          .Add(Key("IgnoreContentMethods").Optional(), &StatConf::IgnoreContentMethods);
  return schema;
}

const Schema<MiddlewaresConf>& MiddlewaresConfSchema() {
  // Without a StatConf section SlowThreshold stays 0, not 500ms, because a section's defaults
  // apply only when it is present.
  static const Schema<MiddlewaresConf> schema =
      Schema<MiddlewaresConf>()
          .Add(Key("Trace").Default("true"), &MiddlewaresConf::Trace)
          .Add(Key("Recover").Default("true"), &MiddlewaresConf::Recover)
          .Add(Key("Stat").Default("true"), &MiddlewaresConf::Stat)
          .Add(Key("StatConf").Optional(), &MiddlewaresConf::StatConf, StatConfSchema())
          .Add(Key("Prometheus").Default("true"), &MiddlewaresConf::Prometheus)
          .Add(Key("Breaker").Default("true"), &MiddlewaresConf::Breaker);
  return schema;
}

const Schema<RpcServerConf>& RpcServerConfSchema() {
  // Middlewares is required, but nothing inside it is, so leaving it out turns every switch on.
  static const Schema<RpcServerConf> schema =
      Schema<RpcServerConf>()
          .Extend(ServiceConfSchema())
          .Add(Key("ListenOn"), &RpcServerConf::ListenOn)
          .Add(Key("Etcd").Optional(), &RpcServerConf::Etcd, EtcdConfSchema())
          .Add(Key("Auth").Optional(), &RpcServerConf::Auth)
          .Add(Key("Redis").Optional(), &RpcServerConf::Redis, RedisConfSchema())
          .Add(Key("StrictControl").Optional(), &RpcServerConf::StrictControl)
          .Add(Key("Timeout").Default("2000"), &RpcServerConf::Timeout)
          .Add(Key("CpuThreshold").Default("900").Range(0, 1000), &RpcServerConf::CpuThreshold)
          .Add(Key("Health").Default("true"), &RpcServerConf::Health)
          .Add(Key("Middlewares"), &RpcServerConf::Middlewares, MiddlewaresConfSchema())
          .Add(Key("MaxHandlerThreads").Default("2048").Range(1, 1000000),
               &RpcServerConf::MaxHandlerThreads);
  return schema;
}

}  // namespace framework::config
