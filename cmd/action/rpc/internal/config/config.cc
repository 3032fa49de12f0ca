/*
 * Maps the keys of a configuration file to the fields of Config and loads files through that
 * mapping. ConfigSchema builds the mapping, and both Load and MustLoad pass it to the framework's
 * loader, so a key added or changed there affects both ways of loading. The two differ in how a
 * failure comes out: as a returned error or as the end of the process.
 */
#include "cmd/action/rpc/internal/config/config.h"

#include "framework/config/loader.h"

namespace config {

using framework::config::Key;
using framework::config::Schema;

// The order of the Add calls decides which problem is reported when a file has several: the RPC
// server's fields come first, then Mysql and the rest. A Default repeats the member's initialiser
// in the struct, for example "100" and GroupMaxRows = 100, so change both together.
const Schema<Config>& ConfigSchema() {
  // Built on the first call, and built once even when several threads arrive together; the
  // returned reference stays valid for later calls.
  static const Schema<Config> schema =
      Schema<Config>()
          .Extend(framework::config::RpcServerConfSchema())
          .Add(
              Key("Mysql"), &Config::Mysql,
              Schema<MysqlConf>()
                  .Add(Key("DataSource"), &MysqlConf::DataSource)
                  .Add(Key("KeepStatements").Default("false"), &MysqlConf::KeepStatements)
                  .Add(Key("GroupInserts").Default("false"), &MysqlConf::GroupInserts)
                  .Add(Key("GroupMaxRows").Default("100").Range(1, 1000), &MysqlConf::GroupMaxRows))
          .Add(Key("CacheRedis"), &Config::CacheRedis, framework::config::CacheNodeConfSchema())
          .Add(Key("DatabaseStorageType"), &Config::DatabaseStorageType)
          .Add(Key("ThirdPartServerInfo"), &Config::ThirdPartServerInfo,
               Schema<ThirdPartServerInfoConf>()
                   .Add(Key("AddUrl"), &ThirdPartServerInfoConf::AddUrl)
                   .Add(Key("QueryUrl"), &ThirdPartServerInfoConf::QueryUrl)
                   .Add(Key("UpdateUrl"), &ThirdPartServerInfoConf::UpdateUrl)
                   .Add(Key("PostMethod"), &ThirdPartServerInfoConf::PostMethod)
                   .Add(Key("GetMethod"), &ThirdPartServerInfoConf::GetMethod)
                   .Add(Key("XSourceIp"), &ThirdPartServerInfoConf::XSourceIp)
                   .Add(Key("ContentType"), &ThirdPartServerInfoConf::ContentType)
                   .Add(Key("MaxExchanges").Default("256").Range(1, 100000),
                        &ThirdPartServerInfoConf::MaxExchanges))
          .Add(Key("ActionInfo"), &Config::ActionInfo,
               Schema<ActionInfoConf>()
                   .Add(Key("Level"), &ActionInfoConf::Level)
                   .Add(Key("AppName"), &ActionInfoConf::AppName)
                   .Add(Key("ServiceName"), &ActionInfoConf::ServiceName)
                   .Add(Key("LogType"), &ActionInfoConf::LogType));
  return schema;
}

framework::Error Load(const std::string& path, Config& out) {
  return framework::config::Load(path, out, ConfigSchema());
}

Config MustLoad(const std::string& path) {
  return framework::config::MustLoad(path, ConfigSchema());
}

}  // namespace config
