/*
 * Builds the key rules for a Redis node and for the two records derived from it. The shared keys
 * are declared once, and both derived schemas take them in through Extend, so a changed node rule
 * reaches all three.
 */
#include "framework/config/redis_conf.h"

namespace framework::config {

const Schema<RedisNodeConf>& RedisNodeConfSchema() {
  static const Schema<RedisNodeConf> schema =
      Schema<RedisNodeConf>()
          .Add(Key("Host"), &RedisNodeConf::Host)
          .Add(Key("Type").Default("node").Options({"node", "cluster"}), &RedisNodeConf::Type)
          .Add(Key("Pass").Optional(), &RedisNodeConf::Pass)
          .Add(Key("Tls").Optional(), &RedisNodeConf::Tls)
          .Add(Key("NonBlock").Default("true"), &RedisNodeConf::NonBlock)
          .Add(Key("PingTimeout").Default("1s"), &RedisNodeConf::PingTimeout);
  return schema;
}

const Schema<RedisConf>& RedisConfSchema() {
  // Extend runs before Add, so a problem in the node keys is named before a missing Key.
  static const Schema<RedisConf> schema =
      Schema<RedisConf>().Extend(RedisNodeConfSchema()).Add(Key("Key"), &RedisConf::Key);
  return schema;
}

const Schema<CacheNodeConf>& CacheNodeConfSchema() {
  static const Schema<CacheNodeConf> schema =
      Schema<CacheNodeConf>()
          .Extend(RedisNodeConfSchema())
          .Add(Key("Weight").Default("100"), &CacheNodeConf::Weight);
  return schema;
}

}  // namespace framework::config
