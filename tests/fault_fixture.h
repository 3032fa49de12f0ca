// What the fault runs share: the program started against the stores a run breaks, and the calls
// its clients make.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/call_ledger.h"
#include "tests/service_fixture.h"

namespace service_test {

// An add of the entry whose id and `data` are `name`, with the caller's deadline `deadline`.
grpc::Status AddEntry(const std::shared_ptr<grpc::Channel>& channel, const std::string& name,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10));
// An update of the entry `id` that sets its subject name to `name`, with a deadline of 10 s.
grpc::Status UpdateEntry(const std::shared_ptr<grpc::Channel>& channel, const std::string& id,
                         const std::string& name);
// A Ping, and a health Check of the whole server, each with a deadline of 5 s.
grpc::Status PingService(const std::shared_ptr<grpc::Channel>& channel, const std::string& name);
grpc::Status CheckHealth(const std::shared_ptr<grpc::Channel>& channel, const std::string& name);

// Every answer of `outcomes` came within `bound` of its call's start: no call waited for the
// fault to end. Adds a test failure naming the slowest one otherwise.
void ExpectAnsweredWithin(const std::vector<CallOutcome>& outcomes,
                          std::chrono::milliseconds bound);

class FaultTest : public ServiceTest {
 protected:
  // Starts the program in mode "pro" without load shedding, with storage mode `storage`, the
  // database at `data_source`, the remote log service at `remote_url` ("http://127.0.0.1:PORT")
  // and `more_config` added.
  std::unique_ptr<Process> StartFaultService(int storage, const std::string& data_source,
                                             const std::string& remote_url,
                                             const std::string& more_config = "");
};

}  // namespace service_test
