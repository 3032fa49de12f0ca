// The program as operators and callers meet it: start line, Ping, reflection by mode, and the
// exit statuses and messages of a bad start.
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "api/proto/action.grpc.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/rpc_fixture.h"

namespace {

using std::chrono::seconds;
using testing_support::Process;

constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr std::string_view kDatePrefix = "2024/03/05 14:07:09 ";

// One line that starts with a local date and time written as in kDatePrefix.
bool IsDatedLine(const std::string& text) {
  if (text.size() <= kDatePrefix.size() || text.back() != '\n') return false;
  if (text.find('\n') != text.size() - 1) return false;
  for (size_t i = 0; i < kDatePrefix.size(); ++i) {
    bool digit_expected = std::isdigit(static_cast<unsigned char>(kDatePrefix[i])) != 0;
    bool digit_found = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (digit_expected ? !digit_found : text[i] != kDatePrefix[i]) return false;
  }
  return true;
}

std::string ConfigText(const std::string& listen_on, const std::string& mode) {
  return "Name: action.rpc\n"
         "ListenOn: " +
         listen_on +
         "\n"
         "Mode: " +
         mode +
         "\n"
         "Mysql:\n"
         "  DataSource: action:action@tcp(127.0.0.1:1)/actionlog\n"
         "CacheRedis: []\n"
         "DatabaseStorageType: 0\n"
         "ThirdPartServerInfo:\n"
         "  AddUrl: http://127.0.0.1:1/add\n"
         "  QueryUrl: http://127.0.0.1:1/query\n"
         "  UpdateUrl: http://127.0.0.1:1/update\n"
         "  PostMethod: POST\n"
         "  GetMethod: GET\n"
         "  XSourceIp: 127.0.0.1\n"
         "  ContentType: application/json\n"
         "ActionInfo:\n"
         "  Level: info\n"
         "  AppName: action\n"
         "  ServiceName: action.rpc\n"
         "  LogType: action\n";
}

class ServiceTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return folder_.Write(name, content);
  }

  // Starts the program on a free port and waits for its start line.
  std::unique_ptr<Process> StartService(const std::string& mode) {
    address_ = "127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort());
    std::string config = Write("action.yaml", ConfigText(address_, mode));
    auto process = Process::Start(ACTION_BINARY, {"-f", config});
    EXPECT_TRUE(process.ok()) << process.error().Text();
    if (!process.ok()) return nullptr;
    std::string line = "Starting rpc server at " + address_ + "...\n";
    EXPECT_TRUE(process.value()->WaitForStdout(line, kStartTimeout))
        << process.value()->Stdout() << process.value()->Stderr();
    EXPECT_EQ(process.value()->Stdout(), line);
    // The line comes before the socket listens; callers retry until it does.
    EXPECT_TRUE(Channel()->WaitForConnected(std::chrono::system_clock::now() + kStartTimeout));
    return std::move(process).value();
  }

  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
  }

  // Ends a program expected to fail at start, giving its status and standard error.
  std::pair<int, std::string> RunToFailure(const std::vector<std::string>& args) {
    Process::Options options;
    options.working_dir = dir_;
    auto process = Process::Start(ACTION_BINARY, args, options);
    EXPECT_TRUE(process.ok());
    if (!process.ok()) return {-1, ""};
    auto exit = process.value()->Wait(std::chrono::seconds(30));
    EXPECT_TRUE(exit.has_value() && exit->exited);
    return {exit && exit->exited ? exit->code : -1, process.value()->Stderr()};
  }

  testing_support::TempDir folder_{"action-blackbox"};
  const std::string& dir_ = folder_.path();
  std::string address_;
};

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
  if (stream->Write(request) && stream->Read(&response)) {
    for (const auto& service : response.list_services_response().service()) {
      names.push_back(service.name());
    }
  }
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
  EXPECT_EQ(response.ByteSizeLong(), 0u);

  grpc::Status reflection_status;
  std::vector<std::string> names = ListServices(Channel(), &reflection_status);
  EXPECT_TRUE(reflection_status.ok()) << reflection_status.error_message();
  EXPECT_EQ(names,
            (std::vector<std::string>{"action.Action", "grpc.reflection.v1alpha.ServerReflection",
                                      "grpc.reflection.v1.ServerReflection"}));
}

TEST_F(ServiceTest, ProductionModeHasNoReflection) {
  auto process = StartService("pro");
  ASSERT_NE(process, nullptr);
  grpc::Status status;
  EXPECT_TRUE(ListServices(Channel(), &status).empty());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "unknown service grpc.reflection.v1.ServerReflection");
}

TEST_F(ServiceTest, BadConfigurationEndsWithOneDatedLineAndStatusOne) {
  std::string no_listen = ConfigText("x", "dev");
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
    auto [code, err] = RunToFailure({"-f", c.file});
    EXPECT_EQ(code, 1) << c.file;
    EXPECT_TRUE(IsDatedLine(err)) << c.file << ": " << err;
    EXPECT_EQ(err.substr(std::min(err.size(), kDatePrefix.size())), c.message + "\n");
  }
}

TEST_F(ServiceTest, InconsistentSettingsTakeTheFatalPath) {
  std::string config = Write("redis.yaml", ConfigText("127.0.0.1:1", "dev") + "Auth: true\n");
  auto [code, err] = RunToFailure({"-f", config});
  EXPECT_EQ(code, 1);
  // The dated message, a blank line and the stack on standard error...
  std::string first_line = err.substr(0, err.find('\n') + 1);
  EXPECT_TRUE(IsDatedLine(first_line)) << err;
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
  auto [code, err] = RunToFailure({"-f", config});
  EXPECT_EQ(code, 2) << err;
  for (const char* name : {"access.log", "error.log", "severe.log", "slow.log", "stat.log"}) {
    EXPECT_TRUE(std::filesystem::exists(logs + "/" + name)) << name;
  }
  std::ifstream error_log(logs + "/error.log");
  std::string line;
  ASSERT_TRUE(std::getline(error_log, line));
  EXPECT_NE(line.find(R"("level":"error")"), std::string::npos) << line;
  EXPECT_NE(line.find("listen tcp " + address_), std::string::npos) << line;
}

TEST_F(ServiceTest, CommandLine) {
  auto [help_code, help] = RunToFailure({"-h"});
  EXPECT_EQ(help_code, 0);
  EXPECT_EQ(help.substr(help.find('\n') + 1),
            "  -f string\n    \tthe config file (default \"etc/action.yaml\")\n");

  auto [unknown_code, unknown] = RunToFailure({"-x"});
  EXPECT_EQ(unknown_code, 2);
  EXPECT_EQ(unknown.rfind("flag provided but not defined: -x\n", 0), 0u) << unknown;

  // Without -f the program reads etc/action.yaml under its working directory.
  auto [default_code, default_err] = RunToFailure({});
  EXPECT_EQ(default_code, 1);
  EXPECT_NE(default_err.find("error: config file etc/action.yaml, open etc/action.yaml"),
            std::string::npos)
      << default_err;
}

TEST_F(ServiceTest, AnAddressInUseEndsWithStatusTwo) {
  auto first = StartService("pro");
  ASSERT_NE(first, nullptr);
  std::string config = Write("second.yaml", ConfigText(address_, "pro"));
  auto [code, err] = RunToFailure({"-f", config});
  EXPECT_EQ(code, 2) << err;
}

}  // namespace
