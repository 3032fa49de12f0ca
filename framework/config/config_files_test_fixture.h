// Test support for configuration loading: files written into a fresh temporary folder that is
// removed after each test. For tests only; one test thread uses a fixture.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/files.h"

namespace framework::config {

class ConfigFilesTest : public ::testing::Test {
 protected:
  // Writes `text` to `name` inside the folder and returns the file's path.
  std::string Write(const std::string& name, const std::string& text) {
    return folder_.Write(name, text);
  }

  testing_support::TempDir folder_{"config_files"};
  const std::string& dir_ = folder_.path();
};

}  // namespace framework::config
