#include "framework/telemetry/stat_collector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <thread>

#include "framework/logging/test_writer.h"
#include "framework/telemetry/report_writer.h"
#include "framework/telemetry/test_lines.h"

namespace framework::telemetry {
namespace {

using logging::Kind;
using std::chrono::milliseconds;
using testing::Contents;

// Keeps the reports it is given, and fails when told to.
class RecordingWriter : public ReportWriter {
 public:
  Error Write(const StatReport& report) override {
    reports.push_back(report);
    return failure;
  }
  std::vector<StatReport> reports;
  Error failure;
};

class StatCollectorTest : public ::testing::Test {
 protected:
  void TearDown() override { InstallReportWriter(nullptr); }

  ManualClock clock{ManualClock::TimePoint{},
                    std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  shutdown::ListenerList final_report;
  StatCollector::Options Options() { return {&clock, &final_report, std::chrono::hours(1)}; }
};

StatCollector::Task Call(milliseconds duration) {
  StatCollector::Task task;
  task.duration = duration;
  return task;
}

TEST_F(StatCollectorTest, EachReportTakesOutTheMinuteAndGoesToTheWriterThenTheStatLine) {
  auto sink = logging::testing::Collect();
  auto writer = std::make_shared<RecordingWriter>();
  InstallReportWriter(writer);
  StatCollector collector("127.0.0.1:8080", Options());
  collector.SetName("action.rpc");
  for (int ms : {10, 20, 30}) collector.Add(Call(milliseconds(ms)));
  collector.AddDrop();
  collector.Report();
  clock.Advance(std::chrono::minutes(1));
  collector.Report();

  ASSERT_EQ(writer->reports.size(), 2u);
  EXPECT_EQ(writer->reports[0].name, "action.rpc");
  EXPECT_EQ(writer->reports[0].tm, 1700000000);
  EXPECT_EQ(writer->reports[0].pid, getpid());
  EXPECT_EQ(writer->reports[0].drops, 1);
  EXPECT_FLOAT_EQ(writer->reports[0].avg, 20);
  EXPECT_EQ(writer->reports[1].tm, 1700000060);
  EXPECT_EQ(Contents(sink, Kind::kStat),
            (std::vector<std::string>{
                "(action.rpc) - qps: 0.1/s, drops: 1, avg time: 20.0ms, med: 30.0ms, 90th: 30.0ms, "
                "99th: 30.0ms, 99.9th: 30.0ms",
                "(action.rpc) - qps: 0.0/s, drops: 0, avg time: 0.0ms, med: 0.0ms, 90th: 0.0ms, "
                "99th: 0.0ms, 99.9th: 0.0ms"}));
}

TEST_F(StatCollectorTest, AFailedWriteIsLoggedAndTheStatLineStillWritten) {
  auto sink = logging::testing::Collect();
  auto writer = std::make_shared<RecordingWriter>();
  writer->failure = Error::New("submit failed");
  InstallReportWriter(writer);
  StatCollector collector("svc", Options());
  collector.Add(Call(milliseconds(5)));
  collector.Report();
  EXPECT_EQ(Contents(sink, Kind::kError), std::vector<std::string>{"submit failed"});
  EXPECT_EQ(Contents(sink, Kind::kStat).size(), 1u);
}

TEST_F(StatCollectorTest, TheShutdownPhaseMakesOneMoreReportAlsoFromNothing) {
  auto sink = logging::testing::Collect();
  StatCollector collector("svc", Options());
  final_report.Notify();
  EXPECT_EQ(Contents(sink, Kind::kStat),
            std::vector<std::string>{"(svc) - qps: 0.0/s, drops: 0, avg time: 0.0ms, med: 0.0ms, "
                                     "90th: 0.0ms, 99th: 0.0ms, 99.9th: 0.0ms"});
}

TEST_F(StatCollectorTest, TheFirstAdditionStartsTheMinuteReports) {
  auto sink = logging::testing::Collect();
  StatCollector collector("svc", {&clock, &final_report, milliseconds(5)});
  collector.Add(Call(milliseconds(5)));
  // Waits for the thread's reports, however slowly it is scheduled.
  for (int i = 0; i < 10000 && Contents(sink, Kind::kStat).size() < 2; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  const auto lines = Contents(sink, Kind::kStat);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 25), "(svc) - qps: 0.0/s, drops");
  EXPECT_NE(lines[0].find("avg time: 5.0ms"), std::string::npos);
  EXPECT_NE(lines[1].find("avg time: 0.0ms"), std::string::npos);
}

TEST_F(StatCollectorTest, RunningStatisticsShowTheMinuteSoFarWithoutTakingItOut) {
  auto sink = logging::testing::Collect();
  StatCollector collector("running", Options());
  collector.Add(Call(milliseconds(8)));
  bool found = false;
  for (const StatReport& report : RunningStatistics()) {
    if (report.name != "running") continue;
    found = true;
    EXPECT_FLOAT_EQ(report.med, 8);
  }
  EXPECT_TRUE(found);
  collector.Report();
  EXPECT_NE(Contents(sink, Kind::kStat).at(0).find("med: 8.0ms"), std::string::npos);
}

// The remote writer against a small HTTP server of the test.
class RemoteReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  void TearDown() override {
    server.stop();
    serving.join();
    InstallReportWriter(nullptr);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/report"; }

  httplib::Server server;
  int port = 0;
  std::thread serving;
};

StatReport SomeReport() {
  StatReport report;
  report.name = "svc";
  report.tm = 1700000000;
  report.pid = 7;
  report.qps = 0.05f;
  report.avg = 20;
  return report;
}

TEST_F(RemoteReportTest, PostsTheReportAsJson) {
  std::string body;
  std::string content_type;
  server.Post("/report", [&](const httplib::Request& request, httplib::Response& response) {
    body = request.body;
    content_type = request.get_header_value("Content-Type");
    response.set_content("ok", "text/plain");
  });
  RemoteReportWriter writer(Url());
  EXPECT_TRUE(writer.Write(SomeReport()).ok());
  EXPECT_EQ(content_type, "application/json; charset=utf-8");
  EXPECT_EQ(body,
            "{\"name\":\"svc\",\"tm\":1700000000,\"pid\":7,\"qps\":0.05,\"drops\":0,\"avg\":20,"
            "\"med\":0,\"t90\":0,\"t99\":0,\"t99p9\":0}");
}

TEST_F(RemoteReportTest, AnAnswerOtherThan200IsLoggedAndFailsTheMinutesReport) {
  server.Post("/report",
              [](const httplib::Request&, httplib::Response& response) { response.status = 500; });
  auto sink = logging::testing::Collect();
  InstallReportWriter(std::make_shared<RemoteReportWriter>(Url()));
  ManualClock clock;
  shutdown::ListenerList final_report;
  StatCollector collector("svc", {&clock, &final_report, std::chrono::hours(1)});
  collector.Report();
  EXPECT_EQ(Contents(sink, Kind::kError),
            (std::vector<std::string>{
                "write report failed, code: 500, reason: Internal Server Error", "submit failed"}));
  EXPECT_EQ(Contents(sink, Kind::kStat).size(), 1u);
}

TEST_F(RemoteReportTest, ASilentServerRunsIntoTheTimeLimit) {
  std::atomic<bool> release{false};
  server.Post("/report", [&](const httplib::Request&, httplib::Response&) {
    while (!release) std::this_thread::sleep_for(milliseconds(1));
  });
  RemoteReportWriter writer(Url(), milliseconds(200));
  const Error error = writer.Write(SomeReport());
  release = true;
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.Text().find("imed out"), std::string::npos) << error.Text();
}

TEST(RemoteReportWriterTest, NoServerGivesTheTransportsError) {
  // A port bound by the test that never listens refuses every connection.
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  RemoteReportWriter writer("http://127.0.0.1:" + std::to_string(port) + "/report");
  const Error error = writer.Write(SomeReport());
  close(sock);
  ASSERT_FALSE(error.ok());
  EXPECT_NE(error.Text().find("127.0.0.1 port " + std::to_string(port)), std::string::npos)
      << error.Text();
}

}  // namespace
}  // namespace framework::telemetry
