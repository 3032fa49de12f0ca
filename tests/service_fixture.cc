/*
 * Runs the built program for the tests, as a service that stays up or as a run that ends by
 * itself. StartService has a port picked, records it in address_, writes the matching
 * configuration and returns the process once a client can connect. Channel dials the same
 * address_, so it is of use only after StartService.
 */
#include "tests/service_fixture.h"

#include <grpcpp/create_channel.h>

#include <cctype>

namespace service_test {

bool IsDatedLine(const std::string& text) {
  // Being longer than the prefix keeps text[i] in range below and rules out empty text before
  // back() is called.
  if (text.size() <= kDatePrefix.size() || text.back() != '\n') return false;
  if (text.find('\n') != text.size() - 1) return false;
  for (size_t i = 0; i < kDatePrefix.size(); ++i) {
    bool digit_expected = std::isdigit(static_cast<unsigned char>(kDatePrefix[i])) != 0;
    bool digit_found = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    // A digit in the pattern stands for any digit, other characters for themselves: "1999/12/31 "
    // fits, while "2024-" fails at index 4.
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

std::unique_ptr<Process> ServiceTest::StartService(const std::string& mode,
                                                   const std::string& more_config) {
  auto started = testing_support::StartListening(
      ACTION_BINARY,
      [&](int port) -> std::vector<std::string> {
        // The port is known only inside this callback, so address_ and the file are made here and
        // name the same port.
        address_ = "127.0.0.1:" + std::to_string(port);
        std::string config = ConfigText(address_, mode) + more_config;
        return {"-f", Write("action.yaml", edit_config_ ? edit_config_(config) : config)};
      },
      options_, kStartTimeout);
  EXPECT_TRUE(started.ok()) << started.error().Text();
  // ASSERT_* cannot be used in a function that returns a value, so callers get nullptr and must
  // check it.
  if (!started.ok()) return nullptr;
  std::unique_ptr<Process> process = std::move(started).value();
  if (options_.stdout_fd < 0) {
    std::string line = "Starting rpc server at " + address_ + "...\n";
    EXPECT_TRUE(process->WaitForStdout(line, kStartTimeout))
        << process->Stdout() << process->Stderr();
    EXPECT_EQ(process->Stdout(), line);
  }
  EXPECT_TRUE(Channel()->WaitForConnected(std::chrono::system_clock::now() + kStartTimeout));
  return process;
}

std::shared_ptr<grpc::Channel> ServiceTest::Channel() const {
  return grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
}

std::pair<int, std::string> ServiceTest::RunToFailure(const std::vector<std::string>& args) {
  Process::Options options;
  options.working_dir = dir_;
  auto process = Process::Start(ACTION_BINARY, args, options);
  EXPECT_TRUE(process.ok());
  if (!process.ok()) return {-1, ""};
  auto exit = process.value()->Wait(std::chrono::seconds(30));
  EXPECT_TRUE(exit.has_value() && exit->exited);
  // -1 stands for a run that timed out or was killed by a signal; no real exit status is negative.
  return {exit && exit->exited ? exit->code : -1, process.value()->Stderr()};
}

}  // namespace service_test
