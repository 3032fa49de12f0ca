// A small server built from the framework for graceful-stop tests: it serves test.Slow/Sleep,
// which sleeps for the milliseconds in its request, on the port given as its only argument, with
// the process's signal watcher and listener lists in place as in the service itself. Each call
// writes "sleeping" when it begins; the shutdown listener writes "shutdown listeners ran".
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "framework/rpcserver/server.h"
#include "framework/shutdown/coordinator.h"
#include "framework/shutdown/listeners.h"

namespace {

using google::protobuf::Empty;
using google::protobuf::Int64Value;

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

framework::rpcserver::ServiceDesc SlowService() {
  framework::rpcserver::ServiceDesc service;
  service.service_name = "test.Slow";
  service.file_name = "test/slow.proto";
  service.methods.push_back(framework::rpcserver::UnaryMethod<Int64Value, Empty>(
      "Sleep", [](framework::CallContext&, const Int64Value& millis) -> framework::Result<Empty> {
        Say("sleeping");
        std::this_thread::sleep_for(std::chrono::milliseconds(millis.value()));
        return Empty();
      }));
  return service;
}

}  // namespace

int main(int argc, char** argv) {
  framework::shutdown::StartSignalWatcher(argv[0]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s port\n", argv[0]);
    return 2;
  }
  framework::shutdown::AddShutdownListener([] { Say("shutdown listeners ran"); });
  const std::string address = std::string("127.0.0.1:") + argv[1];
  framework::rpcserver::RpcServer server(
      address,
      [](framework::rpcserver::Dispatcher& dispatcher) {
        return dispatcher.Register(SlowService());
      },
      &framework::shutdown::WrapUpListeners());
  Say(("serving at " + address).c_str());
  if (framework::Error error = server.Start()) {
    std::fprintf(stderr, "%s\n", error.Text().c_str());
    return 2;
  }
  Say("serving ended");
  return 0;
}
