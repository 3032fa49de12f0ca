// bench_bare_server: the reference the dispatcher is measured against. A plain gRPC server with
// the generated action.Action callback service and the same Ping handler as the service (an
// empty Response), answered inline on the library's own thread: no dispatcher, no worker pool,
// no interceptors.
//
//   bench_bare_server [--port P]   (P = 0, the default, picks a free port)
//
// Prints "listening on 127.0.0.1:<port>" once serving and serves until SIGTERM or SIGINT.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "api/proto/action.grpc.pb.h"
#include "bench/stop_signals.h"

namespace {

class BarePingService final : public action::Action::CallbackService {
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context, const action::Request*,
                                 action::Response*) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

bool ParsePort(int argc, char** argv, int* port) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    if (arg.starts_with("--port=")) {
      value = arg.substr(7);
    } else if (arg == "--port" && i + 1 < argc) {
      value = argv[++i];
    } else {
      return false;
    }
    const char* end = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(value.data(), end, *port);
    if (ec != std::errc() || ptr != end || *port < 0 || *port > 65535) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  if (!ParsePort(argc, argv, &port)) {
    std::fprintf(stderr, "usage: bench_bare_server [--port P]\n");
    return 2;
  }

  // Blocked before any thread starts, so that only the wait below sees the stop signals.
  const sigset_t stop_signals = bench::BlockStopSignals();

  BarePingService service;
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &bound_port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound_port == 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", bound_port);
  std::fflush(stdout);

  bench::AwaitStopSignal(stop_signals);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}
