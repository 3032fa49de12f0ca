#include "framework/rpcserver/dispatcher.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "framework/core/mutex.h"
#include "framework/core/thread.h"
#include "framework/core/trace.h"

namespace framework::rpcserver {

struct Dispatcher::Method {
  std::string full_method;
  RawService* service = nullptr;
  int index = 0;                               // within its service
  const Message* request_prototype = nullptr;  // null for stream methods
  UnaryServerInfo unary_info;
  StreamServerInfo stream_info;
  UnaryHandler unary;    // chain and handler, composed
  StreamHandler stream;  // chain and handler, composed
};

// A service whose methods exchange undecoded bytes; decoding is the dispatcher's job.
class Dispatcher::RawService : public grpc::Service {
 public:
  // `full_method` must outlive the service: the library keeps the pointer.
  int AddRawMethod(const std::string& full_method, bool unary) {
    AddMethod(new grpc::internal::RpcServiceMethod(
        full_method.c_str(),
        unary ? grpc::internal::RpcMethod::NORMAL_RPC : grpc::internal::RpcMethod::BIDI_STREAMING,
        nullptr));
    MarkMethodRaw(count_);
    return count_++;
  }
  using grpc::Service::RequestAsyncBidiStreaming;
  using grpc::Service::RequestAsyncUnary;

 private:
  int count_ = 0;
};

namespace {

using Clock = CallContext::Clock;

// Every completion-queue event carries a Tag; its owner decides what the event means.
class Tag {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~Tag() = default;
};

std::string ToString(const grpc::string_ref& ref) { return std::string(ref.data(), ref.size()); }

CallContext MakeCallContext(const grpc::ServerContext& server_ctx, const std::string& method,
                            std::shared_ptr<CancelState> cancel) {
  CallContext::Metadata metadata;
  for (const auto& [key, value] : server_ctx.client_metadata()) {
    metadata.emplace(ToString(key), ToString(value));
  }
  std::optional<Clock::time_point> deadline;
  auto system_deadline = server_ctx.deadline();
  if (system_deadline != std::chrono::system_clock::time_point::max()) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  system_deadline - std::chrono::system_clock::now());
  }
  return CallContext::ForCall(method, server_ctx.peer(), std::move(metadata), deadline,
                              std::move(cancel));
}

Error Decode(grpc::ByteBuffer& buffer, Message& message) {
  grpc::ProtoBufferReader reader(&buffer);
  if (!message.ParseFromZeroCopyStream(&reader)) {
    return Error::WithCode(
        grpc::StatusCode::INTERNAL,
        "grpc: error unmarshalling request: failed to parse " + message.GetTypeName());
  }
  return {};
}

Error Encode(const Message& message, grpc::ByteBuffer& buffer) {
  bool own_buffer = false;
  grpc::Status status =
      grpc::SerializationTraits<Message>::Serialize(message, &buffer, &own_buffer);
  if (!status.ok()) {
    return Error::WithCode(grpc::StatusCode::INTERNAL,
                           "grpc: error while marshaling: " + status.error_message());
  }
  return {};
}

Error CancellationError(const CallContext& ctx) {
  if (ctx.Reason() == CancelReason::kDeadlineExceeded) {
    return Error::WithCode(grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
  }
  return Error::WithCode(grpc::StatusCode::CANCELLED, "context canceled");
}

// Runs a handler as the last line of defence: an exception must not end the process.
template <typename Fn>
auto Guarded(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Error::WithCode(grpc::StatusCode::INTERNAL, std::string("panic: ") + e.what());
  } catch (...) {
    return Error::WithCode(grpc::StatusCode::INTERNAL, "panic: unknown exception");
  }
}

UnaryHandler ComposeUnary(const std::vector<UnaryInterceptor>& chain, const UnaryServerInfo& info,
                          UnaryHandler handler) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    handler = [interceptor = *it, info, next = std::move(handler)](CallContext& ctx,
                                                                   const Message& request) {
      return interceptor(ctx, request, info, next);
    };
  }
  return handler;
}

StreamHandler ComposeStream(const std::vector<StreamInterceptor>& chain,
                            const StreamServerInfo& info, StreamHandler handler) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    handler = [interceptor = *it, info, next = std::move(handler)](CallContext& ctx,
                                                                   ServerStream& stream) {
      return interceptor(ctx, stream, info, next);
    };
  }
  return handler;
}

}  // namespace

// One completion queue and the threads that poll it. A thread that takes an event runs it to
// its end (a whole handler, for a new call); if that leaves fewer than min_pollers polling, it
// first starts another thread. A thread that has waited idle for a while retires when at least
// max_pollers others are polling.
class Dispatcher::Queue {
 public:
  Queue(const Options& options, std::unique_ptr<grpc::ServerCompletionQueue> cq)
      : options_(options), cq_(std::move(cq)) {}

  grpc::ServerCompletionQueue* cq() const { return cq_.get(); }

  void Start() {
    const size_t count = std::max<size_t>(options_.min_pollers, 1);
    {
      std::lock_guard lock(mu_);
      started_ = true;
      threads_ += count;
    }
    for (size_t i = 0; i < count; ++i) Spawn();
  }

  // A call was accepted; gives false once the queue is stopping (then accept no more).
  bool CallStarted() {
    std::lock_guard lock(mu_);
    ++active_calls_;
    return !stopping_;
  }

  void CallEnded() {
    std::lock_guard lock(mu_);
    if (--active_calls_ == 0) changed_.notify_all();
  }

  // REQUIRES: the server is shut down, so that no call starts any more.
  void Stop() {
    {
      auto lock = mu_.Lock();
      stopping_ = true;
      mu_.Wait(changed_, lock, [this] { return active_calls_ == 0; });
    }
    // No call is left to start an operation on the queue; it may close now.
    cq_->Shutdown();
    auto lock = mu_.Lock();
    mu_.Wait(changed_, lock, [this] { return threads_ == 0; });
    if (!started_) {
      // Nothing ever polled it: drain it here so that it is empty when it is destroyed.
      void* tag = nullptr;
      bool ok = false;
      while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->Proceed(ok);
    }
  }

 private:
  // REQUIRES: threads_ already counts the new thread; the lock is not held (starting a thread
  // takes the thread registry's).
  void Spawn() {
    // Detached: threads account for themselves in threads_, which Stop() waits on.
    StartThread(options_.thread_name, [this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock<Mutex> lock(mu_);
    for (;;) {
      ++pollers_;
      lock.unlock();
      void* tag = nullptr;
      bool ok = false;
      auto status = cq_->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kIdleTimeout);
      lock.lock();
      --pollers_;
      if (status == grpc::CompletionQueue::SHUTDOWN) break;
      if (status == grpc::CompletionQueue::TIMEOUT) {
        // Idle: retire if enough others poll. Retiring only when idle keeps a busy server's
        // threads from coming and going.
        if (pollers_ >= options_.max_pollers) break;
        continue;
      }
      const bool spawn = pollers_ < options_.min_pollers && threads_ < options_.max_threads;
      if (spawn) ++threads_;
      lock.unlock();
      if (spawn) Spawn();
      static_cast<Tag*>(tag)->Proceed(ok);
      lock.lock();
    }
    if (--threads_ == 0) changed_.notify_all();
  }

  static constexpr std::chrono::seconds kIdleTimeout{10};

  const Options& options_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  Mutex mu_;
  std::condition_variable changed_;
  size_t pollers_ = 0;
  size_t threads_ = 0;
  size_t active_calls_ = 0;
  bool started_ = false;
  bool stopping_ = false;
};

namespace {

// State every accepted call shares: its queue, the cancellation that the end of the call
// triggers, and the count of events still to come before it may be deleted. `Call` asks for its
// kind of call in Ask() and runs it in Run(), which ends by starting the final operation.
template <typename Call>
class CallBase : public Tag {
 public:
  void Request() {
    // Before the call is requested: the library then reports the call's end (finished or
    // cancelled).
    server_ctx_.AsyncNotifyWhenDone(&done_);
    static_cast<Call*>(this)->Ask();
  }

  void Proceed(bool ok) override {
    if (finishing_) {
      Release();
      return;
    }
    if (!Accept(ok)) return;
    finishing_ = true;
    profiles::TraceSpan span(method_.full_method);
    static_cast<Call*>(this)->Run();
  }

 protected:
  CallBase(const Dispatcher::Method& method, Dispatcher::Queue& queue)
      : method_(method), queue_(queue), done_(this) {}
  ~CallBase() = default;

  // Accepts the call; false (and the call deleted) when the server is shutting down.
  bool Accept(bool ok) {
    if (!ok) {
      // Never started, so no end will be reported either.
      delete static_cast<Call*>(this);
      return false;
    }
    if (queue_.CallStarted()) {
      auto* next = new Call(method_, queue_);
      next->Request();
    }
    ctx_.emplace(MakeCallContext(server_ctx_, method_.full_method, cancel_));
    return true;
  }

  // One of the two closing events (the final operation's and the end report) has come.
  void Release() {
    if (pending_.fetch_sub(1) == 1) {
      Dispatcher::Queue& queue = queue_;
      delete static_cast<Call*>(this);
      queue.CallEnded();
    }
  }

  const Dispatcher::Method& method_;
  Dispatcher::Queue& queue_;
  grpc::ServerContext server_ctx_;
  std::optional<CallContext> ctx_;

 private:
  class DoneTag final : public Tag {
   public:
    explicit DoneTag(CallBase* call) : call_(call) {}
    void Proceed(bool) override {
      if (call_->server_ctx_.IsCancelled()) call_->cancel_->Cancel(CancelReason::kCancelled);
      call_->Release();
    }

   private:
    CallBase* call_;
  };

  std::shared_ptr<CancelState> cancel_ = std::make_shared<CancelState>();
  DoneTag done_;
  std::atomic<int> pending_{2};
  bool finishing_ = false;
};

class UnaryCall final : public CallBase<UnaryCall> {
 public:
  UnaryCall(const Dispatcher::Method& method, Dispatcher::Queue& queue)
      : CallBase(method, queue), responder_(&server_ctx_) {}

  void Ask() {
    method_.service->RequestAsyncUnary(method_.index, &server_ctx_, &request_, &responder_,
                                       queue_.cq(), queue_.cq(), this);
  }

  void Run() {
    std::unique_ptr<Message> request(method_.request_prototype->New());
    Error error = Decode(request_, *request);
    UnaryResult result =
        error ? UnaryResult(error)
              : Guarded([&]() -> UnaryResult { return method_.unary(*ctx_, *request); });
    if (result.ok() && result.value() == nullptr) {
      result = Error::WithCode(grpc::StatusCode::INTERNAL, "handler gave no response");
    }
    if (result.ok()) {
      grpc::ByteBuffer response;
      Error encode_error = Encode(*result.value(), response);
      if (!encode_error) {
        responder_.Finish(response, grpc::Status::OK, this);
        return;
      }
      result = encode_error;
    }
    responder_.FinishWithError(ToStatus(result.error()), this);
  }

 private:
  grpc::ByteBuffer request_;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> responder_;
};

// One operation of a stream that a handler thread waits for while a poller completes it.
class Operation final : public Tag {
 public:
  void Proceed(bool ok) override {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      ok_ = ok;
    }
    cv_.notify_one();
  }

  bool Await() {
    auto lock = mu_.Lock();
    mu_.Wait(cv_, lock, [this] { return done_; });
    done_ = false;
    return ok_;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

class StreamCall final : public CallBase<StreamCall>, public ServerStream {
 public:
  StreamCall(const Dispatcher::Method& method, Dispatcher::Queue& queue)
      : CallBase(method, queue), stream_(&server_ctx_) {}

  void Ask() {
    method_.service->RequestAsyncBidiStreaming(method_.index, &server_ctx_, &stream_, queue_.cq(),
                                               queue_.cq(), this);
  }

  void Run() {
    Error error = Guarded([&] { return method_.stream(*ctx_, *this); });
    stream_.Finish(ToStatus(error), this);
  }

  Error Recv(Message& message) override {
    grpc::ByteBuffer buffer;
    stream_.Read(&buffer, &read_);
    if (!read_.Await()) return ctx_->Done() ? CancellationError(*ctx_) : EndOfStream();
    return Decode(buffer, message);
  }

  Error Send(const Message& message) override {
    grpc::ByteBuffer buffer;
    if (Error error = Encode(message, buffer)) return error;
    stream_.Write(buffer, &write_);
    if (!write_.Await()) {
      return ctx_->Done() ? CancellationError(*ctx_)
                          : Error::WithCode(grpc::StatusCode::UNAVAILABLE, "stream closed");
    }
    return {};
  }

 private:
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> stream_;
  Operation read_;
  Operation write_;
};

// A call of a method no service offers: answered at once.
class UnknownCall final : public Tag {
 public:
  UnknownCall(grpc::AsyncGenericService& service, Dispatcher::Queue& queue,
              const std::vector<std::string>& services)
      : service_(service), queue_(queue), services_(services), stream_(&server_ctx_) {}

  void Request() { service_.RequestCall(&server_ctx_, &stream_, queue_.cq(), queue_.cq(), this); }

  void Proceed(bool ok) override {
    if (finishing_) {
      Dispatcher::Queue& queue = queue_;
      delete this;
      queue.CallEnded();
      return;
    }
    if (!ok) {
      delete this;
      return;
    }
    finishing_ = true;
    if (queue_.CallStarted()) (new UnknownCall(service_, queue_, services_))->Request();
    stream_.Finish(UnknownMethodStatus(server_ctx_.method(), services_), this);
  }

 private:
  grpc::AsyncGenericService& service_;
  Dispatcher::Queue& queue_;
  const std::vector<std::string>& services_;
  grpc::GenericServerContext server_ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  bool finishing_ = false;
};

}  // namespace

const Error& ServerStream::EndOfStream() {
  static const Error kEndOfStream = Error::New("EOF");
  return kEndOfStream;
}

Dispatcher::Dispatcher() : Dispatcher(Options{}) {}

Dispatcher::Dispatcher(Options options) : options_(std::move(options)) {
  if (options_.queues == 0) {
    options_.queues = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  }
}

Dispatcher::~Dispatcher() = default;

Error Dispatcher::Register(ServiceDesc service) {
  if (installed_) return Error::New("dispatcher: register after serving began");
  for (const auto& known : services_) {
    if (known.service_name == service.service_name) {
      return Error::New("dispatcher: service " + service.service_name + " registered twice");
    }
  }
  services_.push_back(std::move(service));
  return {};
}

void Dispatcher::SetUnaryChain(std::vector<UnaryInterceptor> chain) {
  unary_chain_ = std::move(chain);
}

void Dispatcher::SetStreamChain(std::vector<StreamInterceptor> chain) {
  stream_chain_ = std::move(chain);
}

std::vector<std::string> Dispatcher::ServiceNames() const {
  std::vector<std::string> names;
  for (const auto& service : services_) names.push_back(service.service_name);
  return names;
}

void Dispatcher::Install(grpc::ServerBuilder& builder) {
  installed_ = true;
  for (const auto& service : services_) {
    auto raw = std::make_unique<RawService>();
    for (const auto& desc : service.methods) {
      auto method = std::make_unique<Method>();
      method->full_method = "/" + service.service_name + "/" + desc.name;
      method->service = raw.get();
      method->index = raw->AddRawMethod(method->full_method, desc.IsUnary());
      if (desc.IsUnary()) {
        method->request_prototype = desc.request_prototype;
        method->unary_info = UnaryServerInfo{service.server, method->full_method};
        method->unary = ComposeUnary(unary_chain_, method->unary_info, desc.unary);
      } else {
        method->stream_info =
            StreamServerInfo{method->full_method, desc.client_streaming, desc.server_streaming};
        method->stream = ComposeStream(stream_chain_, method->stream_info, desc.stream);
      }
      methods_.push_back(std::move(method));
    }
    builder.RegisterService(raw.get());
    raw_services_.push_back(std::move(raw));
  }
  service_names_ = ServiceNames();
  unknown_methods_ = std::make_unique<grpc::AsyncGenericService>();
  builder.RegisterAsyncGenericService(unknown_methods_.get());
  for (size_t i = 0; i < options_.queues; ++i) {
    queues_.push_back(std::make_unique<Queue>(options_, builder.AddCompletionQueue()));
  }
}

void Dispatcher::Start() {
  for (auto& queue : queues_) {
    for (const auto& method : methods_) {
      size_t requests = method->request_prototype ? options_.requests_per_method : 2;
      for (size_t i = 0; i < requests; ++i) {
        if (method->request_prototype) {
          (new UnaryCall(*method, *queue))->Request();
        } else {
          (new StreamCall(*method, *queue))->Request();
        }
      }
    }
    (new UnknownCall(*unknown_methods_, *queue, service_names_))->Request();
    queue->Start();
  }
}

void Dispatcher::Stop() {
  for (auto& queue : queues_) queue->Stop();
  queues_.clear();
}

grpc::Status UnknownMethodStatus(const std::string& full_method,
                                 const std::vector<std::string>& services) {
  std::string_view name = full_method;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "malformed method name: \"" + full_method + "\"");
  }
  std::string service(name.substr(0, slash));
  std::string method(name.substr(slash + 1));
  for (const auto& known : services) {
    if (known == service) {
      std::string message = "unknown method ";
      message.append(method).append(" for service ").append(service);
      return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, message);
    }
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown service " + service);
}

grpc::Status ToStatus(const Error& error) {
  if (!error) return grpc::Status::OK;
  auto code = static_cast<grpc::StatusCode>(error.Code().value_or(grpc::StatusCode::UNKNOWN));
  return grpc::Status(code, error.Text());
}

}  // namespace framework::rpcserver
