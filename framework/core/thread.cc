/*
 * Starts named threads and counts them by creating stack and name in one process-wide table.
 * StartThread() gathers the stack and name on the caller's thread, while the new thread names
 * itself and records its start before running the body. WriteThreadCreateProfile() turns the table
 * into samples.
 */
#include "framework/core/thread.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "framework/core/call_stack.h"
#include "framework/core/pprof_writer.h"
#include "framework/core/profiles.h"
#include "framework/core/trace.h"

namespace framework {
namespace {

// Linux allows 16 bytes with the terminating zero and refuses a longer name outright, so
// StartThread() cuts it first.
constexpr size_t kMaxThreadName = 15;

// Threads started, per creating stack and name. Its lock is a leaf.
class ThreadCreations {
 public:
  void Add(profiles::CallStack stack, const std::string& name) {
    std::lock_guard lock(mu_);
    ++counts_[{std::move(stack), name}];
  }

  // Copies the counts out, so the profile is written without the lock held.
  std::vector<profiles::ProfileSample> Samples() {
    std::lock_guard lock(mu_);
    std::vector<profiles::ProfileSample> samples;
    samples.reserve(counts_.size());
    for (const auto& [key, count] : counts_) {
      samples.push_back({key.first, {count}, {{"thread", key.second}}});
    }
    return samples;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<profiles::CallStack, std::string>, int64_t> counts_;
};

// Never destroyed: threads may still start while the process exits.
ThreadCreations& Creations() {
  static ThreadCreations* creations = new ThreadCreations();
  return *creations;
}

}  // namespace

std::thread StartThread(std::string name, std::function<void()> body) {
  if (name.size() > kMaxThreadName) name.resize(kMaxThreadName);
  // Taken here because the new thread's stack would not show who created it.
  profiles::CallStack creator = profiles::CaptureStack(1);
  // Copied before the lambda moves `name` away.
  std::string label = name;
  std::thread thread([name = std::move(name), body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    profiles::RecordInstant("thread start", "thread");
    body();
  });
  // Reached only once the thread exists; if its constructor throws, nothing is counted.
  Creations().Add(std::move(creator), label);
  return thread;
}

namespace profiles {

Error WriteThreadCreateProfile(int fd) {
  ProfileInfo info{{{"threadcreate", "count"}}, std::chrono::system_clock::now(), {}};
  return WriteProfile(fd, info, Creations().Samples());
}

}  // namespace profiles
}  // namespace framework
