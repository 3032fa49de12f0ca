#include "framework/shutdown/stack_dump.h"

#define UNW_LOCAL_ONLY
#include <dirent.h>
#include <libunwind.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/logging/stack.h"

namespace framework::shutdown {
namespace {

// A real-time signal of our own: SIGPROF belongs to the CPU profiler and SIGUSR1, SIGUSR2, SIGTERM
// and SIGINT to the service's signal watcher.
int DumpSignal() { return SIGRTMIN + 4; }

constexpr size_t kMaxFrames = 128;
constexpr auto kAnswerWait = std::chrono::milliseconds(200);
constexpr auto kPollInterval = std::chrono::microseconds(200);

// The one place a thread writes its frames. `state` says who may touch `frames`:
// kFree or kDone: the asking side; a thread id: that thread's handler, once it claims the slot by
// moving the state to kWriting; kWriting: the handler, until it publishes kDone.
// A handler only claims the slot while the state holds its own id, so a late answer from a thread
// that was given up on cannot write over the frames of the thread asked after it.
constexpr int64_t kFree = 0;
constexpr int64_t kWriting = -1;
constexpr int64_t kDone = -2;

struct Slot {
  std::atomic<int64_t> state{kFree};
  void* frames[kMaxFrames];
  size_t count = 0;
};

Slot g_slot;
static_assert(std::atomic<int64_t>::is_always_lock_free);

int64_t OwnThreadId() { return static_cast<int64_t>(syscall(SYS_gettid)); }

// Runs in the asked thread: unwinds from the interrupted frame into the slot and nothing more,
// which is all that is async-signal-safe here.
void RecordStack(int, siginfo_t*, void* ucontext) {
  const int saved_errno = errno;
  int64_t expected = OwnThreadId();
  if (g_slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) {
    size_t count = 0;
    unw_cursor_t cursor;
    if (unw_init_local2(&cursor, static_cast<unw_context_t*>(ucontext), UNW_INIT_SIGNAL_FRAME) ==
        0) {
      do {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        g_slot.frames[count++] = reinterpret_cast<void*>(ip);
      } while (count < kMaxFrames && unw_step(&cursor) > 0);
    }
    g_slot.count = count;
    g_slot.state.store(kDone, std::memory_order_release);
  }
  errno = saved_errno;
}

bool InstallHandler() {
  struct sigaction action = {};
  action.sa_sigaction = RecordStack;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(DumpSignal(), &action, nullptr) == 0;
}

struct ThreadInfo {
  int64_t tid = 0;
  std::string name;
  bool answered = false;
  std::vector<void*> frames;
};

std::vector<ThreadInfo> ListThreads() {
  std::vector<ThreadInfo> threads;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    ThreadInfo info;
    info.tid = std::strtoll(entry->d_name, nullptr, 10);
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", info.tid));
    std::getline(comm, info.name);
    threads.push_back(std::move(info));
  }
  closedir(dir);
  std::sort(threads.begin(), threads.end(),
            [](const ThreadInfo& a, const ThreadInfo& b) { return a.tid < b.tid; });
  return threads;
}

// Polls `done` until it holds or `deadline` passes; true when it held.
template <typename Done>
bool WaitUntil(std::chrono::steady_clock::time_point deadline, Done done) {
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// Asks one other thread for its stack; false when it did not answer in time.
bool AskForStack(ThreadInfo& thread) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  // A handler given up on earlier may still be writing; the slot is ours again once it is done.
  const bool claimed = WaitUntil(deadline, [&] {
    int64_t state = g_slot.state.load(std::memory_order_acquire);
    return state != kWriting && g_slot.state.compare_exchange_strong(state, thread.tid);
  });
  if (!claimed) return false;
  if (syscall(SYS_tgkill, getpid(), thread.tid, DumpSignal()) == 0 &&
      WaitUntil(deadline, [] { return g_slot.state.load(std::memory_order_acquire) == kDone; })) {
    thread.frames.assign(g_slot.frames, g_slot.frames + g_slot.count);
    g_slot.state.store(kFree, std::memory_order_release);
    return true;
  }
  // Withdraws the request; when the handler has claimed it meanwhile, the next request waits above.
  int64_t requested = thread.tid;
  g_slot.state.compare_exchange_strong(requested, kFree);
  return false;
}

std::string FormatThread(const ThreadInfo& thread) {
  std::string out = fmt::format("thread {} \"{}\":\n", thread.tid, thread.name);
  out += thread.answered ? logging::FormatFrames(thread.frames.data(), thread.frames.size())
                         : "stack not available: the thread did not answer\n";
  return out + "\n";
}

}  // namespace

std::string AllThreadStacks() {
  std::vector<ThreadInfo> threads = ListThreads();
  const int64_t self = OwnThreadId();
  for (ThreadInfo& thread : threads) {
    if (thread.tid != self) continue;
    thread.frames.resize(kMaxFrames);
    const int count = unw_backtrace(thread.frames.data(), static_cast<int>(kMaxFrames));
    thread.frames.resize(static_cast<size_t>(std::max(0, count)));
    thread.answered = true;
  }
  {
    // One slot serves every request, so requests go one at a time. Nothing but signalling and
    // waiting for answers happens under the lock; reading /proc and symbolising stay outside.
    static std::mutex mutex;
    static bool installed = false;
    std::lock_guard lock(mutex);
    if (!installed) installed = InstallHandler();
    for (ThreadInfo& thread : threads) {
      if (thread.tid != self && installed) thread.answered = AskForStack(thread);
    }
  }
  std::string out;
  for (const ThreadInfo& thread : threads) out += FormatThread(thread);
  return out;
}

}  // namespace framework::shutdown
