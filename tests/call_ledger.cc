#include "tests/call_ledger.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace service_test {

CallLedger::CallLedger(const std::string& address, Options options, Call call)
    : options_(std::move(options)), call_(std::move(call)) {
  for (int client = 0; client < options_.clients; ++client) {
    // A pool of its own per channel: every client has a connection of its own, as separate
    // callers would.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    clients_.emplace_back([this, client, channel] { Run(client, channel); });
  }
}

CallLedger::~CallLedger() { Stop(); }

void CallLedger::Stop() {
  stopping_ = true;
  std::vector<std::thread> clients;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clients.swap(clients_);
  }
  for (auto& client : clients) client.join();
}

void CallLedger::Run(int client, const std::shared_ptr<grpc::Channel>& channel) {
  const auto until = std::chrono::steady_clock::now() + options_.bound;
  for (int n = 0; n < options_.most_calls_per_client && !stopping_; ++n) {
    CallOutcome outcome;
    outcome.start = std::chrono::steady_clock::now();
    if (outcome.start >= until) return;
    outcome.name = options_.prefix + "-" + std::to_string(client) + "-" + std::to_string(n);
    const grpc::Status status = call_(channel, outcome.name);
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - outcome.start);
    outcome.code = status.error_code();
    outcome.message = status.error_message();
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcomes_.push_back(std::move(outcome));
    }
    std::this_thread::sleep_for(options_.pause);
  }
}

std::vector<CallOutcome> CallLedger::Outcomes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outcomes_;
}

size_t CallLedger::OkSince(SteadyTime since) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(outcomes_.begin(), outcomes_.end(), [&](const auto& o) {
    return o.ok() && o.start >= since;
  }));
}

int FaultSeconds() {
  const char* text = std::getenv("ACTION_FAULT_SECONDS");
  const int seconds = text == nullptr ? 0 : std::atoi(text);
  return seconds >= 1 && seconds <= 600 ? seconds : 2;
}

std::map<std::string, int> CountByMessage(const std::vector<CallOutcome>& outcomes) {
  std::map<std::string, int> counts;
  for (const auto& outcome : outcomes) ++counts[outcome.ok() ? "OK" : outcome.message];
  return counts;
}

std::chrono::milliseconds Slowest(const std::vector<CallOutcome>& outcomes) {
  std::chrono::milliseconds slowest{0};
  for (const auto& outcome : outcomes) slowest = std::max(slowest, outcome.took);
  return slowest;
}

void Figure(const std::string& run,
            const std::vector<std::pair<std::string, std::string>>& figures) {
  std::ostringstream line;
  line << "FIGURE " << run;
  for (const auto& [key, value] : figures) line << " " << key << "=" << value;
  std::cout << line.str() << std::endl;
}

void ExpectRealErrors(const std::vector<CallOutcome>& outcomes) {
  for (const auto& outcome : outcomes) {
    if (outcome.ok()) continue;
    EXPECT_NE(outcome.code, grpc::StatusCode::INTERNAL) << outcome.name << ": " << outcome.message;
    EXPECT_FALSE(outcome.message.empty()) << outcome.name << " failed without a message";
  }
}

}  // namespace service_test
