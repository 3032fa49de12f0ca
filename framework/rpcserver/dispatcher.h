// Dispatcher: the one path by which every call of every service reaches its handler.
//
// Each registered ServiceDesc becomes a gRPC service whose methods take raw bytes. Calls arrive on
// completion queues that threads of our own poll. Polling never waits for a handler: a poller
// that receives a call runs it itself only after making sure that another thread polls its queue
// (starting one when none does), so cancellation notices, stream reads and writes and new calls
// keep flowing however many handlers block on SQL or HTTP. The call costs no hand-over between
// threads.
//
// Unary handlers run on at most `max_handler_threads` threads at once, and stream handlers, which
// live as long as their callers, on at most `max_stream_threads` more, so that open streams never
// take the threads of unary calls. A call that finds its kind's threads all busy waits up to
// `handler_wait` for one and is then answered ResourceExhausted (handler_slots.h).
// Idle threads beyond `max_idle_pollers` per queue retire after a while.
//
// Each call's state (its request, context and the composed chain it runs) is shared by everyone
// who uses it: an interceptor may answer a unary call early from another thread
// (CallContext::AnswerEarly) while the handler runs on to its end with the same request and
// context; the handler's later result is dropped.
// While an execution trace runs (framework/core/trace.h), each call is a span named by its full
// method name; otherwise that costs one relaxed atomic load per call.
// A method or service that is not registered is answered Unimplemented, with the words a standard
// gRPC server uses.
//
// Lifecycle: Register services and set the chains; Install() into the server builder; Start()
// once the server is built; after grpc::Server::Shutdown(), Stop() waits for every call to be
// answered, then for the threads, giving handlers that outlived their answer `stop_wait` to end.
// Nothing may be registered after Install().
// Thread-safety: set-up from one thread; WaitForCallsInProgress() from any; the calls run on the
// dispatcher's threads.
//
// The parts are in dispatch/: call queues and their pollers, admission to handler threads, the
// life of a call, unary calls, streams, unknown methods and message coding; the statuses calls
// end with are call_status.h's.
#pragma once

#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/timer_queue.h"
#include "framework/rpcserver/call_status.h"
#include "framework/rpcserver/service_desc.h"

namespace framework::rpcserver {

namespace dispatch {
struct CallShared;
class CallQueue;
class RawService;
}  // namespace dispatch

class Dispatcher {
 public:
  struct Options {
    std::string thread_name = "rpc-worker";       // the OS shows at most 15 bytes
    size_t queues = 0;                            // completion queues; 0: one per core, at most 4
    size_t max_idle_pollers = 2;                  // per queue; idle pollers beyond this retire
    size_t max_handler_threads = 2048;            // unary handlers running at once, all queues
    size_t max_stream_threads = 128;              // stream handlers running at once, all queues
    std::chrono::milliseconds handler_wait{100};  // a call's wait for a free handler thread
    std::chrono::milliseconds stop_wait{3000};    // Stop()'s wait for handlers past their answer
    size_t requests_per_method = 16;              // calls each queue is ready to accept per method
  };

  // The handler slots as the operations page shows them.
  struct Load {
    size_t handlers_in_use = 0;
    size_t max_handlers = 0;
    size_t handlers_waiting = 0;  // unary calls in line for a handler thread
    size_t streams_open = 0;
    size_t max_streams = 0;
  };

  Dispatcher();
  explicit Dispatcher(Options options);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // REQUIRES: before Install(); a service name is registered once.
  Error Register(ServiceDesc service);
  void SetUnaryChain(std::vector<UnaryInterceptor> chain);
  void SetStreamChain(std::vector<StreamInterceptor> chain);

  // Names of the registered services, in registration order.
  std::vector<std::string> ServiceNames() const;

  // Composes every method with its chain and adds the services and queues to `builder`.
  void Install(grpc::ServerBuilder& builder);
  // REQUIRES: the builder's server is built and started. Fails when no polling thread starts.
  Error Start();
  // Blocks until no unary call is in progress (accepted and not yet answered) or `deadline`
  // passes; true when none is. Streams live as long as their callers and are not waited for.
  bool WaitForCallsInProgress(std::chrono::steady_clock::time_point deadline);
  // REQUIRES: the server is shut down (or was never built). Waits for every call to be answered,
  // then for every thread, at most `stop_wait` for threads still running a handler.
  void Stop();

  // A reader of the handler slots' counts, from any thread; it keeps what it reads alive, so it
  // may be called after the dispatcher is gone.
  std::function<Load()> LoadReader() const;

 private:
  Options options_;
  std::vector<ServiceDesc> services_;
  std::vector<UnaryInterceptor> unary_chain_;
  std::vector<StreamInterceptor> stream_chain_;
  std::vector<std::unique_ptr<dispatch::RawService>> raw_services_;
  std::unique_ptr<grpc::AsyncGenericService> unknown_methods_;
  TimerQueue timers_;
  std::shared_ptr<dispatch::CallShared> shared_;
  std::vector<std::shared_ptr<dispatch::CallQueue>> queues_;
  bool installed_ = false;
};

}  // namespace framework::rpcserver
