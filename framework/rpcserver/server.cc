#include "framework/rpcserver/server.h"

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "framework/rpcserver/library_log.h"
#include "framework/rpcserver/listen_address.h"

namespace framework::rpcserver {

namespace {
// A connection idle this long is closed by the server.
constexpr int kMaxConnectionIdleMs = 5 * 60 * 1000;
}  // namespace

RpcServer::RpcServer(std::string listen_on, Registration registration,
                     shutdown::ListenerList* wrap_up, Limits limits)
    : listen_on_(std::move(listen_on)),
      registration_(std::move(registration)),
      wrap_up_(wrap_up),
      limits_(limits),
      dispatcher_(limits.dispatcher) {}

RpcServer::~RpcServer() { Shutdown(std::chrono::milliseconds(0)); }

Error RpcServer::Start() {
  RouteLibraryLogs();
  // The library's locks come with a lock-order check of debug builds that Debian's build leaves
  // on; it costs every lock of every call a lookup in a process-wide graph.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  Result<ListenAddress> address = ParseListenAddress(listen_on_);
  if (!address.ok()) return address.error();
  if (Error error = registration_(dispatcher_)) return error;

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address.value().grpc, grpc::InsecureServerCredentials(), &port);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kMaxConnectionIdleMs);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             static_cast<int>(limits_.max_streams_per_connection));
  grpc::ResourceQuota quota("rpc-server");
  quota.Resize(limits_.memory_quota_bytes);
  builder.SetResourceQuota(quota);
  // A second server on a taken address must fail, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  dispatcher_.Install(builder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    if (server != nullptr) Stop(*server, std::chrono::milliseconds(0));
    dispatcher_.Stop();
    if (Error cause = ProbeListen(listen_on_, address.value())) return cause;
    return Error::New("cannot listen on \"" + listen_on_ + "\"");
  }
  if (Error error = dispatcher_.Start()) {
    Stop(*server, std::chrono::milliseconds(0));
    dispatcher_.Stop();
    return error;
  }
  grpc::Server* serving = server.get();
  bool stop_now = false;
  {
    std::lock_guard<Mutex> lock(mu_);
    server_ = std::move(server);
    port_ = port;
    stop_now = shut_down_;
  }
  if (stop_now) Stop(*serving, std::chrono::milliseconds(0));
  shutdown::WaitFunc wrapped_up;
  if (wrap_up_ != nullptr) {
    wrapped_up = wrap_up_->Add([this] {
      if (drain_) drain_();
      Shutdown();
    });
  }
  serving->Wait();
  dispatcher_.Stop();
  if (wrapped_up) wrapped_up();
  return {};
}

void RpcServer::Shutdown(std::chrono::milliseconds grace) {
  grpc::Server* server = nullptr;
  bool first = false;
  {
    std::lock_guard<Mutex> lock(mu_);
    first = !shut_down_;
    shut_down_ = true;
    server = server_.get();
  }
  // Start() stops a server that is not built yet as soon as it is.
  if (server == nullptr) return;
  if (first) {
    Stop(*server, grace);
  } else {
    // A later caller waits in the library's stop until every call has ended; those still running
    // at its deadline are cancelled.
    server->Shutdown(std::chrono::system_clock::now() + grace);
  }
}

void RpcServer::Stop(grpc::Server& server, std::chrono::milliseconds grace) {
  // The library's own graceful stop also waits for every connection to close, and a caller keeps
  // its idle connection open: stop accepting, wait only for the calls in progress, then close
  // what is left. The queue that hears of the end carries nothing else, so its own address is
  // the end's tag.
  grpc_completion_queue* ended = grpc_completion_queue_create_for_pluck(nullptr);
  grpc_server_shutdown_and_notify(server.c_server(), ended, ended);
  dispatcher_.WaitForCallsInProgress(std::chrono::steady_clock::now() + grace);
  grpc_server_cancel_all_calls(server.c_server());
  grpc_completion_queue_pluck(ended, ended, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
  grpc_completion_queue_shutdown(ended);
  grpc_completion_queue_destroy(ended);
  // Every call has ended, so this completes at once; it is what lets Wait() return and the
  // dispatcher close its queues.
  server.Shutdown(std::chrono::system_clock::now() + grace);
}

int RpcServer::Port() const {
  std::lock_guard<Mutex> lock(mu_);
  return port_;
}

}  // namespace framework::rpcserver
