/*
 * Checks starting and stopping trace export from settings, each case in a child process. The body
 * given to ExpectInChild returns an empty string on success and otherwise a short text naming what
 * went wrong. Log output is collected inside the child, while the shutdown case passes its result
 * to the parent through a file.
 */
#include "framework/telemetry/tracing/trace_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/logging/test_writer.h"
#include "framework/telemetry/tracing/provider.h"
#include "testing/files.h"

namespace framework::telemetry {
namespace {

using logging::testing::ExpectInChild;

config::TelemetryConf Settings(std::string batcher, std::string endpoint) {
  config::TelemetryConf conf;
  conf.Name = "action.rpc";
  // A ratio of 1 samples every root span, so a span that does not record cannot be blamed on
  // chance.
  conf.Sampler = 1;
  conf.Batcher = std::move(batcher);
  conf.Endpoint = std::move(endpoint);
  return conf;
}

std::string Logged(const std::shared_ptr<logging::testing::Sink>& sink) {
  std::string all;
  for (const auto& line : sink->Lines()) all += line.line;
  return all;
}

SpanStart TestSpanStart(std::string name) {
  SpanStart start;
  start.scope = "test";
  start.name = std::move(name);
  return start;
}

// Installing takes effect once per process, so each case runs in a process of its own.
class TraceExportTest : public ::testing::Test {
 protected:
  // The "threadsafe" style runs the test binary afresh for the child instead of continuing from a
  // bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TraceExportTest, DisabledOrFailedExportInstallsNothing) {
  ExpectInChild([] {
    auto sink = logging::testing::Collect();
    // The settings are otherwise usable, so only the Disabled flag can keep the provider from
    // being installed.
    config::TelemetryConf disabled = Settings("zipkin", "http://127.0.0.1:1/api/v2/spans");
    disabled.Disabled = true;
    StartTraceExport(disabled);
    if (InstalledTracerProvider() != nullptr) return std::string("installed while disabled");
    // Shutting down with nothing installed must simply return.
    ShutdownTraceExport();

    StartTraceExport(Settings("carrier-pigeon", "127.0.0.1:1"));
    if (InstalledTracerProvider() != nullptr) return std::string("installed without exporter");
    if (Logged(sink).find("unknown exporter: carrier-pigeon") == std::string::npos) {
      return "not logged: " + Logged(sink);
    }
    // The failed endpoint is not remembered: a later set-up tries again.
    StartTraceExport(Settings("carrier-pigeon", "127.0.0.1:1"));
    // The inner search finds the first message and the outer one starts one character later, so
    // only a second message satisfies it. The check above has already made sure that the first
    // exists.
    if (Logged(sink).find("unknown exporter", Logged(sink).find("unknown exporter") + 1) ==
        std::string::npos) {
      return std::string("not tried again");
    }
    return std::string();
  });
}

TEST_F(TraceExportTest, WithoutEndpointSpansGetIdentifiersAndNothingIsRecorded) {
  ExpectInChild([] {
    // "jaeger" is a known exporter name, yet the empty endpoint means that none is made.
    StartTraceExport(Settings("jaeger", ""));
    TracerProvider* installed = InstalledTracerProvider();
    if (installed == nullptr) return std::string("nothing installed");
    std::shared_ptr<Span> span = StartSpan(TestSpanStart("op"));
    // The identity must be valid although the span does not record: log lines need the identifiers
    // even without export.
    if (!span->Identity().IsValid() || span->IsRecording()) return std::string("wrong span");
    // The same empty endpoint again must leave the first provider in place, which the pointer
    // comparison shows.
    StartTraceExport(Settings("jaeger", ""));
    if (InstalledTracerProvider() != installed) return std::string("installed twice");
    return std::string();
  });
}

TEST_F(TraceExportTest, ShutdownExportsWhatIsBuffered) {
  // The child must write where this process reads: a forked child, not a fresh run of the test.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing_support::TempDir dir("trace-export");
  const std::string path = dir.File("spans.json");
  ExpectInChild([&] {
    StartTraceExport(Settings("file", path));
    // Both spans end before the shutdown, which has to write them out even if no batch was due
    // yet.
    for (const char* name : {"first", "second"}) StartSpan(TestSpanStart(name))->End();
    ShutdownTraceExport();
    // A span started after the shutdown must not reach the file, and a second shutdown must do no
    // harm. The list of names at the end would show "after" if it did.
    StartSpan(TestSpanStart("after"))->End();
    ShutdownTraceExport();
    return std::string();
  });
  const std::string text = testing_support::ReadFile(path);
  std::vector<std::string> names;
  // Each line holds one JSON object. The loop moves from newline to newline, so text after the
  // last one would not be parsed.
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const auto object = nlohmann::json::parse(text.substr(at, end - at));
    names.push_back(object["name"]);
    EXPECT_EQ(object["resource"]["service.name"], "action.rpc");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace framework::telemetry
