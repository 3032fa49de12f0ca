// Settings of the service process: logging, deployment mode, metrics endpoint, trace export and
// the operations endpoint, with their schemas.
//
// Plain records whose member names are the configuration keys. A default-constructed record holds
// zero values; the defaults, allowed values and presence rules live in the schemas
// (service_conf.cc) and are applied by the loader, a section's defaults only when the section is
// present in the file. Read-only after loading; safe to share.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "framework/config/schema.h"

namespace framework::config {

struct LogConf {
  std::string ServiceName;
  std::string Mode;
  std::string Encoding;
  std::string TimeFormat;
  std::string Path;
  std::string Level;
  uint32_t MaxContentLength = 0;
  bool Compress = false;
  bool Stat = false;
  int64_t KeepDays = 0;
  int64_t StackCooldownMillis = 0;
  int64_t MaxBackups = 0;
  int64_t MaxSize = 0;
  std::string Rotation;
};

struct PrometheusConf {
  std::string Host;  // empty: the endpoint is not started
  int64_t Port = 0;
  std::string Path;
};

struct TelemetryConf {
  std::string Name;
  std::string Endpoint;
  double Sampler = 0;
  std::string Batcher;
  std::map<std::string, std::string> OtlpHeaders;
  std::string OtlpHttpPath;
  bool Disabled = false;
};

struct DevServerConf {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 0;
  std::string MetricsPath;
  std::string HealthPath;
  bool EnableMetrics = false;
  bool EnablePprof = false;
};

struct ServiceConf {
  std::string Name;
  LogConf Log;
  std::string Mode;
  std::string MetricsUrl;
  PrometheusConf Prometheus;
  TelemetryConf Telemetry;
  DevServerConf DevServer;
};

const Schema<LogConf>& LogConfSchema();
const Schema<PrometheusConf>& PrometheusConfSchema();
const Schema<TelemetryConf>& TelemetryConfSchema();
const Schema<DevServerConf>& DevServerConfSchema();
const Schema<ServiceConf>& ServiceConfSchema();

}  // namespace framework::config
