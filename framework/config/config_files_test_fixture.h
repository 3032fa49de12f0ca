// Test support for configuration loading: files written into a fresh temporary folder that is
// removed after each test. For tests only; one test thread uses a fixture.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/process.h"

namespace framework::config {

class ConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("config_files");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `text` to `name` inside the folder and returns the file's path.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    testing_support::WriteFile(path, text);
    return path;
  }

  std::string dir_;
};

}  // namespace framework::config
