// bench_remote_peer: a remote log service for benchmarks that answers every request at once with
// a fixed successful reply, so that what is measured is the service's side of the exchange.
//
//   bench_remote_peer [--port P]      # 0, the default, picks a free port
//
// Listens on 127.0.0.1 only, prints "listening on 127.0.0.1:<port>" and serves until SIGTERM or
// SIGINT.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/stop_signals.h"

namespace {

// Every call of the service keeps its connection between exchanges; each one holds a thread.
constexpr size_t kThreads = 256;
constexpr const char* kReply = R"({"code":200,"msg":"ok","data":true})";

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--port P]\n", argv[0]);
      return 2;
    }
  }
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  server.set_keep_alive_max_count(1 << 30);
  // Headers and body leave in separate writes: without this each reply waits for the client's
  // delayed acknowledgement (40 ms).
  server.set_tcp_nodelay(true);
  auto answer = [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kReply, "application/json");
  };
  server.Post(".*", answer);
  server.Get(".*", answer);
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  // The signals are taken by this thread alone, so stopping happens outside any handler.
  const sigset_t stop_signals = bench::BlockStopSignals();
  std::thread serving([&server] { server.listen_after_bind(); });
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  bench::AwaitStopSignal(stop_signals);
  server.stop();
  serving.join();
  return 0;
}
