// Starting a server child on a free loopback port, with the port taken by another listener before
// the child binds it, as a test running beside this one can do.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/process.h"

namespace {

using std::chrono::seconds;
using testing_support::ListensOn;
using testing_support::LoopbackListener;

TEST(StartListeningTest, ATakenPortIsReplacedAndOtherFailuresAreNot) {
  const struct {
    std::string name;
    std::set<size_t> taken;  // the tries (from 1) whose port another listener holds
    bool give_port = true;   // false: the child is started without its argument
    size_t tries;
    bool starts;
  } cases[] = {
      {"taken once", {1}, true, 2, true},
      {"taken every time", {1, 2, 3}, true, testing_support::kPortAttempts, false},
      {"ended for another reason", {}, false, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<int> ports;
    std::vector<std::unique_ptr<LoopbackListener>> occupied;
    auto started = testing_support::StartListening(
        SLOW_SERVER_BINARY,
        [&](int port) -> std::vector<std::string> {
          ports.push_back(port);
          if (c.taken.count(ports.size()) != 0)
            occupied.push_back(std::make_unique<LoopbackListener>(port));
          if (!c.give_port) return {};
          return {std::to_string(port)};
        },
        {}, seconds(30));
    EXPECT_EQ(ports.size(), c.tries) << c.name;
    EXPECT_EQ(started.ok(), c.starts)
        << c.name << ": " << (started.ok() ? "" : started.error().Text());
    for (const auto& listener : occupied) EXPECT_NE(listener->Port(), 0) << c.name;
    occupied.clear();
    if (!started.ok()) continue;
    // The child listens on the last port it was given, not on the one held by this process.
    EXPECT_TRUE(ListensOn(started.value()->Pid(), ports.back())) << c.name;
    EXPECT_FALSE(ListensOn(started.value()->Pid(), ports.front())) << c.name;
  }
}

}  // namespace
