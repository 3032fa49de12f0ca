/*
 * Declares the key rules for the service process: four section schemas and a service schema that
 * nests them. Each is a function-local static, built on the first call and shared by reference
 * afterwards. A parent copies a section's description while it is being built, so the first call
 * for the service schema also builds the four others.
 */
#include "framework/config/service_conf.h"

namespace framework::config {

const Schema<LogConf>& LogConfSchema() {
  // Every key here is optional or has a default, which lets the Log section be left out
  // altogether. Allowed texts are compared exactly, so a Level of "Info" is refused.
  static const Schema<LogConf> schema =
      Schema<LogConf>()
          .Add(Key("ServiceName").Optional(), &LogConf::ServiceName)
          .Add(Key("Mode").Default("console").Options({"console", "file", "volume"}),
               &LogConf::Mode)
          .Add(Key("Encoding").Default("json").Options({"json", "plain"}), &LogConf::Encoding)
          .Add(Key("TimeFormat").Optional(), &LogConf::TimeFormat)
          .Add(Key("Path").Default("logs"), &LogConf::Path)
          .Add(Key("Level").Default("info").Options({"debug", "info", "error", "severe"}),
               &LogConf::Level)
          .Add(Key("MaxContentLength").Optional(), &LogConf::MaxContentLength)
          .Add(Key("Compress").Optional(), &LogConf::Compress)
          .Add(Key("Stat").Default("true"), &LogConf::Stat)
          .Add(Key("KeepDays").Optional(), &LogConf::KeepDays)
          .Add(Key("StackCooldownMillis").Default("100"), &LogConf::StackCooldownMillis)
          .Add(Key("MaxBackups").Default("0"), &LogConf::MaxBackups)
          .Add(Key("MaxSize").Default("0"), &LogConf::MaxSize)
          .Add(Key("Rotation").Default("daily").Options({"daily", "size"}), &LogConf::Rotation);
  return schema;
}

const Schema<PrometheusConf>& PrometheusConfSchema() {
  // A section without Host still gets port 9101 and its path, but the empty Host keeps the
  // endpoint from starting.
  static const Schema<PrometheusConf> schema =
      Schema<PrometheusConf>()
          .Add(Key("Host").Optional(), &PrometheusConf::Host)
          .Add(Key("Port").Default("9101"), &PrometheusConf::Port)
          .Add(Key("Path").Default("/metrics"), &PrometheusConf::Path);
  return schema;
}

const Schema<TelemetryConf>& TelemetryConfSchema() {
  // OtlpHeaders binds to a map, so the names inside it are free text and are not declared here.
  static const Schema<TelemetryConf> schema =
      Schema<TelemetryConf>()
          .Add(Key("Name").Optional(), &TelemetryConf::Name)
          .Add(Key("Endpoint").Optional(), &TelemetryConf::Endpoint)
          .Add(Key("Sampler").Default("1.0"), &TelemetryConf::Sampler)
          .Add(Key("Batcher").Default("jaeger").Options(
                   {"jaeger", "zipkin", "otlpgrpc", "otlphttp", "file"}),
               &TelemetryConf::Batcher)
          .Add(Key("OtlpHeaders").Optional(), &TelemetryConf::OtlpHeaders)
          .Add(Key("OtlpHttpPath").Optional(), &TelemetryConf::OtlpHttpPath)
          .Add(Key("Disabled").Optional(), &TelemetryConf::Disabled);
  return schema;
}

const Schema<DevServerConf>& DevServerConfSchema() {
  // Enabled defaults to true only within a section that is present. Leaving DevServer out keeps
  // the zero value false, so the endpoint is then off.
  static const Schema<DevServerConf> schema =
      Schema<DevServerConf>()
          .Add(Key("Enabled").Default("true"), &DevServerConf::Enabled)
          .Add(Key("Host").Optional(), &DevServerConf::Host)
          .Add(Key("Port").Default("6060"), &DevServerConf::Port)
          .Add(Key("MetricsPath").Default("/metrics"), &DevServerConf::MetricsPath)
          .Add(Key("HealthPath").Default("/healthz"), &DevServerConf::HealthPath)
          .Add(Key("EnableMetrics").Default("true"), &DevServerConf::EnableMetrics)
          .Add(Key("EnablePprof").Default("true"), &DevServerConf::EnablePprof);
  return schema;
}

const Schema<ServiceConf>& ServiceConfSchema() {
  // Log and the three optional sections behave differently when absent: Log is filled from its
  // defaults, such as Level "info", while Prometheus, Telemetry and DevServer keep zero values.
  static const Schema<ServiceConf> schema =
      Schema<ServiceConf>()
          .Add(Key("Name"), &ServiceConf::Name)
          .Add(Key("Log"), &ServiceConf::Log, LogConfSchema())
          .Add(Key("Mode").Default("pro").Options({"dev", "test", "rt", "pre", "pro"}),
               &ServiceConf::Mode)
          .Add(Key("MetricsUrl").Optional(), &ServiceConf::MetricsUrl)
          .Add(Key("Prometheus").Optional(), &ServiceConf::Prometheus, PrometheusConfSchema())
          .Add(Key("Telemetry").Optional(), &ServiceConf::Telemetry, TelemetryConfSchema())
          .Add(Key("DevServer").Optional(), &ServiceConf::DevServer, DevServerConfSchema());
  return schema;
}

}  // namespace framework::config
