// Test support: a Writer that keeps the lines it is given, and a way to run a check in a child
// process so that set-up, which takes effect once per process, can be tried more than once.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/logging/logx.h"
#include "framework/logging/writer.h"

namespace framework::logging::testing {

struct Captured {
  Kind kind;
  std::string line;
};

// What a CollectingWriter saw; shared with the test, which keeps it after the writer is gone.
struct Sink {
  std::mutex mu;
  std::vector<Captured> lines;
  bool closed = false;

  std::vector<Captured> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

class CollectingWriter : public Writer {
 public:
  explicit CollectingWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  framework::Error Write(Kind kind, std::string_view line) override {
    std::lock_guard<std::mutex> lock(sink_->mu);
    sink_->lines.push_back({kind, std::string(line)});
    return {};
  }
  framework::Error Close() override {
    std::lock_guard<std::mutex> lock(sink_->mu);
    sink_->closed = true;
    return {};
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// Installs a fresh CollectingWriter as the facility's writer and returns what it collects.
inline std::shared_ptr<Sink> Collect() {
  auto sink = std::make_shared<Sink>();
  logx::SetWriter(std::make_unique<CollectingWriter>(sink));
  return sink;
}

// Runs `body` in a child process; the child exits 0 when `body` returns an empty text and prints
// the text otherwise, so the test shows it. A function, not a macro, so that the logging
// statements in `body` keep their own line numbers.
inline void ExpectInChild(const std::function<std::string()>& body) {
  EXPECT_EXIT(
      {
        const std::string failure = body();
        if (!failure.empty()) std::cerr << failure << std::endl;
        std::exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace framework::logging::testing
