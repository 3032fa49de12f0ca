// The ledger of a fault run: calls from several clients at once, each on a connection of its
// own, and the outcome of every call kept, so that a test can hold what the service answered
// against what the stores hold once the fault has come and gone.
//
// A CallLedger starts its clients when it is made. Each makes one call after another, named
// "<prefix>-<client>-<n>" (tests use the name as the entry's id, so every call touches an entry of
// its own), with a short pause between calls, until Stop, the time bound or the count bound.
// Thread-safety: every method may be called from any thread; Stop is also run by the destructor.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace service_test {

using SteadyTime = std::chrono::steady_clock::time_point;

struct CallOutcome {
  std::string name;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  SteadyTime start;
  std::chrono::milliseconds took{0};

  bool ok() const { return code == grpc::StatusCode::OK; }
};

class CallLedger {
 public:
  // One call named `name` on `channel`, which belongs to the calling client alone.
  using Call = std::function<grpc::Status(const std::shared_ptr<grpc::Channel>& channel,
                                          const std::string& name)>;
  struct Options {
    std::string prefix = "call";
    int clients = 4;
    std::chrono::milliseconds pause{10};
    std::chrono::seconds bound{300};
    int most_calls_per_client = 100000;
  };

  CallLedger(const std::string& address, Options options, Call call);
  ~CallLedger();
  CallLedger(const CallLedger&) = delete;
  CallLedger& operator=(const CallLedger&) = delete;

  // Ends the clients once their calls in progress have been answered.
  void Stop();
  std::vector<CallOutcome> Outcomes() const;
  // The calls answered OK that started at or after `since`.
  size_t OkSince(SteadyTime since) const;

 private:
  void Run(int client, const std::shared_ptr<grpc::Channel>& channel);

  const Options options_;
  const Call call_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<CallOutcome> outcomes_;
  std::vector<std::thread> clients_;
};

// The seconds of load of each phase of a fault run: ACTION_FAULT_SECONDS (1 to 600) from the
// environment, 2 without it. The short form that make test runs uses the default.
int FaultSeconds();

// How many calls ended with each message ("OK" for the successes).
std::map<std::string, int> CountByMessage(const std::vector<CallOutcome>& outcomes);

// The longest time a call of `outcomes` took.
std::chrono::milliseconds Slowest(const std::vector<CallOutcome>& outcomes);

// Writes one line "FIGURE <run> <key>=<value> ..." to standard output, which the proof script
// gathers into its table.
void Figure(const std::string& run,
            const std::vector<std::pair<std::string, std::string>>& figures);

// A failed call is a real error: a status other than OK and INTERNAL (which tells a fault of the
// service itself), with a message. Adds a test failure for each call that is not.
void ExpectRealErrors(const std::vector<CallOutcome>& outcomes);

}  // namespace service_test
