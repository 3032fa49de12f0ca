// The built program as a black-box test meets it: a temporary folder, a configuration for a free
// loopback port, the program started on it and a channel to reach it.
#pragma once

#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/files.h"
#include "testing/process.h"

namespace service_test {

using testing_support::Process;

inline constexpr auto kStartTimeout = std::chrono::seconds(30);
inline constexpr std::string_view kDatePrefix = "2024/03/05 14:07:09 ";

// One line that starts with a local date and time written as in kDatePrefix.
bool IsDatedLine(const std::string& text);

// A complete configuration of the program for `listen_on` in deployment mode `mode`.
std::string ConfigText(const std::string& listen_on, const std::string& mode);

class ServiceTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return folder_.Write(name, content);
  }

  // Starts the program on a free loopback port (address_) with `options_` and the configuration
  // for `mode` followed by `more_config`; waits until it listens there and, unless its standard
  // output goes elsewhere, has written its start line.
  std::unique_ptr<Process> StartService(const std::string& mode,
                                        const std::string& more_config = "");

  std::shared_ptr<grpc::Channel> Channel() const;

  // Ends a program expected to fail at start, giving its status and standard error.
  std::pair<int, std::string> RunToFailure(const std::vector<std::string>& args);

  testing_support::TempDir folder_{"action-blackbox"};
  const std::string& dir_ = folder_.path();
  std::string address_;
  Process::Options options_;
  // When set, StartService writes what it gives for the configuration text it would write.
  std::function<std::string(std::string)> edit_config_;
};

}  // namespace service_test
