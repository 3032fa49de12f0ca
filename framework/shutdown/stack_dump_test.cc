#include "framework/shutdown/stack_dump.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Park = void (*)(std::promise<void>&, std::shared_future<void>);

// Threads wait in these, so each one's frames can be told apart in a dump. They have external
// linkage so that their names resolve, and code after the wait keeps them off a tail call.
__attribute__((noinline)) void StackDumpParkedInAlpha(std::promise<void>& parked,
                                                      std::shared_future<void> release) {
  parked.set_value();
  release.wait();
  asm volatile("");
}

__attribute__((noinline)) void StackDumpParkedInBeta(std::promise<void>& parked,
                                                     std::shared_future<void> release) {
  parked.set_value();
  release.wait();
  asm volatile("");
}

namespace framework::shutdown {
namespace {

// A named thread parked in `park` until destroyed; `deaf` makes it block every signal first.
class ParkedThread {
 public:
  ParkedThread(std::string name, Park park, bool deaf = false) {
    thread_ = std::thread([this, name, park, deaf, release = release_.get_future().share()] {
      if (deaf) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      pthread_setname_np(pthread_self(), name.c_str());
      tid_ = gettid();
      park(parked_, release);
    });
    parked_.get_future().wait();
  }
  ~ParkedThread() {
    release_.set_value();
    thread_.join();
  }

  pid_t tid() const { return tid_; }

 private:
  std::promise<void> parked_;
  std::promise<void> release_;
  std::thread thread_;
  pid_t tid_ = 0;
};

// The block of thread `tid` in `dump`, or "" when it has none.
std::string BlockOf(const std::string& dump, pid_t tid) {
  const std::string text = "\n\n" + dump;
  const size_t at = text.find("\n\nthread " + std::to_string(tid) + " \"");
  if (at == std::string::npos) return {};
  const size_t start = at + 2;
  return text.substr(start, text.find("\n\n", start) - start);
}

TEST(AllThreadStacksTest, ListsEveryThreadWithItsNameAndFrames) {
  struct Case {
    std::string name;
    Park park;
    std::string function;
  };
  const std::vector<Case> cases = {
      {"dump-waiter-1", StackDumpParkedInAlpha, "StackDumpParkedInAlpha"},
      {"dump-waiter-2", StackDumpParkedInBeta, "StackDumpParkedInBeta"},
      {"dump-waiter-3", StackDumpParkedInAlpha, "StackDumpParkedInAlpha"},
  };
  std::vector<std::unique_ptr<ParkedThread>> threads;
  for (const Case& c : cases) threads.push_back(std::make_unique<ParkedThread>(c.name, c.park));

  const std::string dump = AllThreadStacks();

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string block = BlockOf(dump, threads[i]->tid());
    EXPECT_EQ(
        block.rfind(
            "thread " + std::to_string(threads[i]->tid()) + " \"" + cases[i].name + "\":\n#0 ", 0),
        0u)
        << dump;
    EXPECT_NE(block.find(cases[i].function), std::string::npos) << dump;
  }
  const std::string own = BlockOf(dump, gettid());
  EXPECT_NE(own.find("AllThreadStacks"), std::string::npos) << dump;
  EXPECT_NE(own.find("(main+"), std::string::npos) << dump;
}

TEST(AllThreadStacksTest, ThreadThatBlocksTheSignalIsListedWithoutFrames) {
  // The deaf thread is asked first; the one after it must still get its own frames.
  const ParkedThread deaf("dump-deaf", StackDumpParkedInAlpha, /*deaf=*/true);
  const ParkedThread hearing("dump-hearing", StackDumpParkedInBeta);

  const std::string dump = AllThreadStacks();

  EXPECT_EQ(BlockOf(dump, deaf.tid()),
            "thread " + std::to_string(deaf.tid()) +
                " \"dump-deaf\":\nstack not available: the thread did not answer")
      << dump;
  const std::string heard = BlockOf(dump, hearing.tid());
  EXPECT_NE(heard.find("StackDumpParkedInBeta"), std::string::npos) << dump;
  EXPECT_EQ(heard.find("StackDumpParkedInAlpha"), std::string::npos) << dump;
}

}  // namespace
}  // namespace framework::shutdown
