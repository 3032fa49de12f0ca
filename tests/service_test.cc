// The program as operators and callers meet it: start line, Ping, reflection by mode, and the
// exit statuses and messages of a bad start.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "api/proto/action.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "testing/rpc_fixture.h"
#include "tests/service_fixture.h"

namespace {

using service_test::ConfigText;
using service_test::IsDatedLine;
using service_test::kDatePrefix;
using service_test::ServiceTest;
using std::chrono::seconds;

// Sends one list request over the bidirectional reflection stream and takes one response. Names
// keep the server's order. A refused call gives an empty list, and the reason is then found in
// `status`.
std::vector<std::string> ListServices(const std::shared_ptr<grpc::Channel>& channel,
                                      grpc::Status* status) {
  auto stub = grpc::reflection::v1::ServerReflection::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(10));
  auto stream = stub->ServerReflectionInfo(&context);
  grpc::reflection::v1::ServerReflectionRequest request;
  request.set_list_services("*");
  grpc::reflection::v1::ServerReflectionResponse response;
  std::vector<std::string> names;
  // Write or Read returns false once the stream has broken; the cause comes only from Finish, so a
  // failure here is not reported separately.
  if (stream->Write(request) && stream->Read(&response)) {
    for (const auto& service : response.list_services_response().service()) {
      names.push_back(service.name());
    }
  }
  // Tells the server that no more requests follow. Without it a server waiting for the next
  // request would keep the stream open, and Finish would block until the 10 second deadline.
  stream->WritesDone();
  *status = stream->Finish();
  return names;
}

TEST_F(ServiceTest, DevModeAnswersPingAndOffersReflection) {
  auto process = StartService("dev");
  ASSERT_NE(process, nullptr);
  auto stub = action::Action::NewStub(Channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + seconds(10));
  action::Request request;
  request.set_ping("hello");
  action::Response response;
  grpc::Status status = stub->Ping(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // A size of 0 means that no field is set, unknown ones included.
  EXPECT_EQ(response.ByteSizeLong(), 0u);

  grpc::Status reflection_status;
  std::vector<std::string> names = ListServices(Channel(), &reflection_status);
  EXPECT_TRUE(reflection_status.ok()) << reflection_status.error_message();
  // Comparing vectors checks the order of registration in the answer as well as the names, so a
  // service that is added, dropped or moved fails here.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "action.Action", "grpc.reflection.v1alpha.ServerReflection",
                       "grpc.reflection.v1.ServerReflection", "grpc.health.v1.Health"}));
}

TEST_F(ServiceTest, ProductionModeHasNoReflection) {
  auto process = StartService("pro");
  ASSERT_NE(process, nullptr);
  grpc::Status status;
  // The empty list alone would also fit a broken connection; the status code and message below
  // show that the server answered and does not know the service.
  EXPECT_TRUE(ListServices(Channel(), &status).empty());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "unknown service grpc.reflection.v1.ServerReflection");
}

TEST_F(ServiceTest, LibraryComplaintsGoToTheLogBoundedAndNotToStandardError) {
  auto process = StartService("pro");
  ASSERT_NE(process, nullptr);
  // The same bytes as a Request whose `ping` text is not UTF-8.
  google::protobuf::BytesValue bad;
  // The bytes 0xff and 0xfe never occur in UTF-8. A bytes field has the same wire form as a string
  // but is not checked for UTF-8 when serialized, so the complaint can come only from the server's
  // parsing.
  bad.set_value("\xff\xfe");
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    google::protobuf::Empty response;
    grpc::Status status =
        testing_support::CallUnary(Channel(), "/action.Action/Ping", bad, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  }
  // One line a second at the most; a loaded machine may take longer than a second for the calls.
  const auto took = std::chrono::steady_clock::now() - started;
  // duration_cast drops the fraction: calls that took 0.4 s allow 1 line, 2.7 s allow 3. The added
  // 1 is for the line written at the very start.
  const size_t most_lines = 1 + std::chrono::duration_cast<seconds>(took).count();
  // The process is stopped before its standard error is read, so that the text is complete and
  // covers messages written during shutdown too.
  process->Signal(SIGTERM);
  ASSERT_EQ(testing_support::Describe(process->Wait(seconds(30))), "exit status 0");
  const std::string err = process->Stderr();
  EXPECT_EQ(err.find("[libprotobuf"), std::string::npos) << err;
  EXPECT_EQ(err.find("CompletionQueue shutdown"), std::string::npos) << err;
  size_t lines = 0;
  for (size_t at = err.find("invalid UTF-8"); at != std::string::npos;
       at = err.find("invalid UTF-8", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u) << err;
  EXPECT_LE(lines, most_lines) << "20 bad calls make one error line a second: " << err;
  EXPECT_NE(err.find(R"("level":"error")"), std::string::npos) << err;
}

TEST_F(ServiceTest, HealthTurnsNotServingForWatchersOnSigterm) {
  auto process = StartService("pro");
  ASSERT_NE(process, nullptr);
  grpc::health::v1::Health::Stub stub(Channel());
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  {
    // A ClientContext serves a single call, so Check gets its own in this block and Watch another
    // below.
    grpc::ClientContext context;
    request.set_service("action.Action");
    grpc::Status unknown = stub.Check(&context, request, &response);
    EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(unknown.error_message(), "unknown service");
  }
  grpc::ClientContext context;
  request.set_service("");
  auto watch = stub.Watch(&context, request);
  // The first message carries the current status. Reading it before the signal is sent proves that
  // the watcher saw SERVING, so the next message must be the change.
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  process->Signal(SIGTERM);
  // Blocks until the server sends a new status or ends the stream; a server that stopped without
  // telling its watchers would make Read return false.
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  // The watch is still open here, so this also shows that a connected watcher does not hold up the
  // exit.
  EXPECT_EQ(testing_support::Describe(process->Wait(seconds(30))), "exit status 0");
}

TEST_F(ServiceTest, BadConfigurationEndsWithOneDatedLineAndStatusOne) {
  std::string no_listen = ConfigText("x", "dev");
  // Cuts from "ListenOn" up to the following "Mode", which removes exactly the line "ListenOn:
  // x\n" and leaves the rest of the configuration valid.
  no_listen.erase(no_listen.find("ListenOn"), no_listen.find("Mode") - no_listen.find("ListenOn"));
  struct Case {
    std::string file;     // as given with -f
    std::string content;  // empty: the file is not written
    std::string message;
  };
  const Case cases[] = {
      {"missing.yaml", "",
       "error: config file missing.yaml, open missing.yaml: No such file or directory"},
      {"action.ini", "Name: x\n",
       "error: config file action.ini, unrecognized file type: action.ini"},
      {"nolisten.yaml", no_listen,
       "error: config file nolisten.yaml, field \"ListenOn\" is not set"},
  };
  for (const auto& c : cases) {
    if (!c.content.empty()) Write(c.file, c.content);
    // The bare name is passed, not the path Write returns, because the messages repeat the name as
    // given. It resolves since RunToFailure starts the program in dir_.
    auto [code, err] = RunToFailure({"-f", c.file});
    EXPECT_EQ(code, 1) << c.file;
    EXPECT_TRUE(IsDatedLine(err)) << c.file << ": " << err;
    // substr throws when its start lies past the end, so min turns too short an output into a
    // failed comparison. Comparing the whole remainder also rules out further lines.
    EXPECT_EQ(err.substr(std::min(err.size(), kDatePrefix.size())), c.message + "\n");
  }
}

TEST_F(ServiceTest, InconsistentSettingsTakeTheFatalPath) {
  // ConfigText ends with a newline after an indented block, so the unindented "Auth" becomes a
  // top-level key.
  std::string config = Write("redis.yaml", ConfigText("127.0.0.1:1", "dev") + "Auth: true\n");
  auto [code, err] = RunToFailure({"-f", config});
  EXPECT_EQ(code, 1);
  // The dated message, a blank line and the stack on standard error...
  std::string first_line = err.substr(0, err.find('\n') + 1);
  EXPECT_TRUE(IsDatedLine(first_line)) << err;
  // 18 is the length of the expected text: 16 characters and two newlines. What follows it, the
  // stack, is left out of the comparison.
  EXPECT_EQ(err.compare(kDatePrefix.size(), 18, "empty redis host\n\n"), 0) << err;
  EXPECT_NE(err.find("#0 "), std::string::npos) << "a stack follows: " << err;
  // ...and the same text as a severe line of the console log.
  EXPECT_NE(err.find(R"("content":"empty redis host\n\n)"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("level":"fatal")"), std::string::npos) << err;
}

TEST_F(ServiceTest, FileModeWritesItsLinesIntoTheLogFolder) {
  auto first = StartService("pro");
  ASSERT_NE(first, nullptr);
  // A second service on the same address fails to listen: an error line, then status 2.
  std::string logs = dir_ + "/logs";
  std::string config = Write(
      "file.yaml", ConfigText(address_, "pro") + "Log:\n  Mode: file\n  Path: " + logs + "\n");
  // `first` is still running and holds the port, which is what makes this second start fail.
  auto [code, err] = RunToFailure({"-f", config});
  EXPECT_EQ(code, 2) << err;
  for (const char* name : {"access.log", "error.log", "severe.log", "slow.log", "stat.log"}) {
    EXPECT_TRUE(std::filesystem::exists(logs + "/" + name)) << name;
  }
  // The gRPC library's own complaint comes first, then the service's line naming the cause.
  std::ifstream error_log(logs + "/error.log");
  std::string line;
  bool found = false;
  // `found` is tested before getline, so the loop stops with the matching line still in `line` for
  // the check after it.
  while (!found && std::getline(error_log, line)) {
    // The log line is JSON, in which the quotes around the address are escaped; the search text
    // therefore has a backslash before each.
    found = line.find("cannot listen on \\\"" + address_ + "\\\": Address already in use") !=
            std::string::npos;
  }
  ASSERT_TRUE(found);
  EXPECT_NE(line.find(R"("level":"error")"), std::string::npos) << line;
}

TEST_F(ServiceTest, ListenOnMustBeATcpHostAndPort) {
  struct Case {
    std::string listen_on;
    std::string why;
  };
  const Case cases[] = {
      {"127.0.0.1:99999", "the port must be a number from 0 to 65535"},
      {"127.0.0.1", "the port is missing (host:port)"},
      {"unix:" + dir_ + "/action.sock", "only a TCP address, host:port, can be served"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same bad.yaml, which works because RunToFailure waits for one run
    // before the next begins.
    auto [code, err] = RunToFailure({"-f", Write("bad.yaml", ConfigText(c.listen_on, "pro"))});
    // The configuration itself loads, so the status is 2 as for an address in use, not the 1 of a
    // bad configuration file.
    EXPECT_EQ(code, 2) << c.listen_on;
    EXPECT_NE(err.find("cannot listen on \"" + c.listen_on + "\": " + c.why), std::string::npos)
        << err;
  }
}

TEST_F(ServiceTest, CommandLine) {
  auto [help_code, help] = RunToFailure({"-h"});
  EXPECT_EQ(help_code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(help.rfind("Usage: ", 0), 0u) << help;
  EXPECT_EQ(help.substr(help.find('\n') + 1),
            "  -f path\tthe config file (default \"etc/action.yaml\")\n");

  auto [unknown_code, unknown] = RunToFailure({"-x"});
  EXPECT_EQ(unknown_code, 2);
  EXPECT_EQ(unknown.rfind("unknown option: -x\nUsage: ", 0), 0u) << unknown;

  // Without -f the program reads etc/action.yaml under its working directory.
  auto [default_code, default_err] = RunToFailure({});
  // This test writes no files into the working directory, so the default path is missing and the
  // run ends like the missing.yaml case.
  EXPECT_EQ(default_code, 1);
  EXPECT_NE(default_err.find("error: config file etc/action.yaml, open etc/action.yaml"),
            std::string::npos)
      << default_err;
}

TEST_F(ServiceTest, AnAddressInUseEndsWithStatusTwo) {
  auto first = StartService("pro");
  ASSERT_NE(first, nullptr);
  // Only the file name differs from the action.yaml of the running service; both configurations
  // name the same address.
  std::string config = Write("second.yaml", ConfigText(address_, "pro"));
  auto [code, err] = RunToFailure({"-f", config});
  EXPECT_EQ(code, 2) << err;
}

}  // namespace
