// The action-log service's configuration record: the RPC server settings at the top level of the
// file, then the service's own sections.
//
// Filled once at start-up by MustLoad and read-only afterwards; any number of threads may read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/config/redis_conf.h"
#include "framework/config/rpc_server_conf.h"
#include "framework/config/schema.h"
#include "framework/core/error.h"

namespace config {

struct MysqlConf {
  std::string DataSource;
  // Each pooled connection keeps its prepared statements instead of closing them after each run.
  bool KeepStatements = false;
  // Inserts into `action` that arrive while one runs go together as one multi-row insert of at
  // most GroupMaxRows rows.
  bool GroupInserts = false;
  int64_t GroupMaxRows = 100;
};

// The remote log service's endpoints and request headers.
struct ThirdPartServerInfoConf {
  std::string AddUrl;
  std::string QueryUrl;
  std::string UpdateUrl;
  std::string PostMethod;
  std::string GetMethod;
  std::string XSourceIp;
  std::string ContentType;
  int64_t MaxExchanges = 256;  // exchanges in progress at once; one more is refused at once
};

struct ActionInfoConf {
  std::string Level;
  std::string AppName;
  std::string ServiceName;
  std::string LogType;
};

struct Config : framework::config::RpcServerConf {
  MysqlConf Mysql;
  std::vector<framework::config::CacheNodeConf> CacheRedis;  // read and checked, used by nothing
  int64_t DatabaseStorageType = 0;  // 0 local table, 1 remote log service, otherwise both
  ThirdPartServerInfoConf ThirdPartServerInfo;
  ActionInfoConf ActionInfo;  // read and checked, used by nothing
};

const framework::config::Schema<Config>& ConfigSchema();

// Fills `out` from the file at `path`; on error `out` is left partly filled.
framework::Error Load(const std::string& path, Config& out);

// Loads the file or ends the process with status 1 and one line on standard error:
// "<YYYY/MM/DD HH:MM:SS> error: config file <path>, <message>".
Config MustLoad(const std::string& path);

}  // namespace config
