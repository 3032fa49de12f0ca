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
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include "framework/core/mutex.h"
#include "framework/core/thread.h"
#include "framework/core/trace.h"
#include "framework/logging/logx.h"
#include "framework/rpcserver/handler_slots.h"

namespace framework::rpcserver {

namespace logx = logging::logx;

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

// How long before its deadline a call that its caller ends is taken as ended by that deadline.
constexpr std::chrono::milliseconds kDeadlineSkew{50};

// Every completion-queue event carries a Tag; its owner decides what the event means.
class Tag {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~Tag() = default;
};

std::string ToString(const grpc::string_ref& ref) { return std::string(ref.data(), ref.size()); }

Error Decode(grpc::ByteBuffer& buffer, Message& message) {
  grpc::ProtoBufferReader reader(&buffer);
  if (!message.ParseFromZeroCopyStream(&reader)) {
    return Error::WithCode(
        grpc::StatusCode::INTERNAL,
        "cannot decode the request: the bytes are not a valid " + message.GetTypeName());
  }
  return {};
}

Error Encode(const Message& message, grpc::ByteBuffer& buffer) {
  bool own_buffer = false;
  grpc::Status status =
      grpc::SerializationTraits<Message>::Serialize(message, &buffer, &own_buffer);
  if (!status.ok()) {
    return Error::WithCode(grpc::StatusCode::INTERNAL,
                           "cannot encode the response: " + status.error_message());
  }
  return {};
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

// What every call and thread of the dispatcher shares, kept alive by each of them: the composed
// methods, and the handler threads' slots, one bound for unary calls and one for streams, so that
// streams, which live as long as their callers, never take the slots of unary calls.
struct Dispatcher::Shared {
  Shared(Options options_in, TimerQueue& timers)
      : options(std::move(options_in)),
        unary_slots(std::make_shared<HandlerSlots>(
            options.max_handler_threads, options.handler_wait, timers, "handler threads")),
        stream_slots(std::make_shared<HandlerSlots>(
            options.max_stream_threads, options.handler_wait, timers, "stream threads")) {}

  void UnaryStarted() { unary_in_progress.fetch_add(1); }

  void UnaryEnded() {
    if (unary_in_progress.fetch_sub(1) == 1 && draining.load()) {
      // Taken so that a drainer between its check and its wait cannot miss the notice.
      { std::lock_guard<Mutex> lock(mu); }
      changed.notify_all();
    }
  }

  bool WaitForUnary(std::chrono::steady_clock::time_point deadline) {
    draining.store(true);
    auto lock = mu.Lock();
    const auto left = deadline - std::chrono::steady_clock::now();
    return mu.WaitFor(changed, lock, std::max(left, decltype(left)::zero()),
                      [this] { return unary_in_progress.load() == 0; });
  }

  const Options options;
  // Used only while serving, which the dispatcher's timer queue outlives.
  const std::shared_ptr<HandlerSlots> unary_slots;
  const std::shared_ptr<HandlerSlots> stream_slots;
  std::vector<std::unique_ptr<Method>> methods;
  std::vector<std::string> service_names;

 private:
  Mutex mu;
  std::condition_variable changed;
  std::atomic<size_t> unary_in_progress{0};  // accepted and not yet answered
  std::atomic<bool> draining{false};
};

// One completion queue and the threads that poll it. A thread that takes a new call runs it
// itself once the queue has another poller; if none is left it first starts one. A thread that
// has waited idle for a while retires when at least max_idle_pollers others are polling.
// The counts a call touches are atomics; the lock guards only threads coming and going.
class Dispatcher::Queue : public std::enable_shared_from_this<Queue> {
 public:
  Queue(std::shared_ptr<Shared> shared, std::unique_ptr<grpc::ServerCompletionQueue> cq)
      : shared_(std::move(shared)), cq_(std::move(cq)) {}

  grpc::ServerCompletionQueue* cq() const { return cq_.get(); }

  Error Start() {
    {
      std::lock_guard<Mutex> lock(mu_);
      ++threads_;
    }
    if (Error error = Spawn()) return error;
    // Only a queue that a thread polls is drained by it; Stop() drains the others itself.
    std::lock_guard<Mutex> lock(mu_);
    started_ = true;
    return {};
  }

  // A call was accepted; gives false once the queue is stopping (then accept no more).
  bool CallStarted() {
    active_calls_.fetch_add(1);
    return !stopping_.load();
  }

  void CallEnded() {
    if (active_calls_.fetch_sub(1) == 1 && stopping_.load()) {
      // Taken so that Stop() between its check and its wait cannot miss the notice.
      { std::lock_guard<Mutex> lock(mu_); }
      changed_.notify_all();
    }
  }

  // Runs `task`, which a poller of this queue has just received, on this thread once `slots`
  // give it a slot, and after it the calls that waited for that slot. REQUIRES: called by one of
  // this queue's threads.
  void Run(std::shared_ptr<SlotTask> task, HandlerSlots& slots) {
    task = slots.Admit(std::move(task));
    if (task == nullptr) return;
    if (Error error = EnsurePoller()) {
      logx::Errorf("rpc: %s", error.Text());
      slots.FreeSlot();
      task->Refuse(Error::WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED, error.Text()));
      return;
    }
    while (task != nullptr) {
      task->Run();
      task = slots.Next();
    }
  }

  // REQUIRES: the server is shut down, so that no call starts any more. Waits for every call to
  // end, closes the queue, and waits until `deadline` for the threads.
  void Stop(std::chrono::steady_clock::time_point deadline) {
    {
      stopping_.store(true);
      auto lock = mu_.Lock();
      mu_.Wait(changed_, lock, [this] { return active_calls_.load() == 0; });
    }
    // No call is left to start an operation on the queue; it may close now.
    cq_->Shutdown();
    auto lock = mu_.Lock();
    if (!started_) {
      // Nothing ever polled it: drain it here so that it is empty when it is destroyed.
      void* tag = nullptr;
      bool ok = false;
      while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->Proceed(ok);
      return;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (!mu_.WaitFor(changed_, lock, std::max(left, decltype(left)::zero()),
                     [this] { return threads_ == 0; })) {
      // Handlers that outlived their calls' answers; they hold this queue until they end.
      logx::Errorf("rpc: %d handler threads still running at stop, not waiting for them", threads_);
    }
  }

 private:
  // REQUIRES: threads_ already counts the new thread; the lock is not held (starting a thread
  // takes the thread registry's).
  Error Spawn() {
    try {
      // Detached: threads account for themselves in threads_, which Stop() waits on.
      StartThread(shared_->options.thread_name, [self = shared_from_this()] {
        self->Loop();
      }).detach();
      return {};
    } catch (const std::system_error& e) {
      ThreadEnded();
      return Error::WithDetail({ErrorDetail::Kind::kSystem, e.code().value()},
                               std::string("cannot start a thread to serve calls: ") + e.what());
    }
  }

  // Before this thread runs a handler: another one must poll meanwhile.
  Error EnsurePoller() {
    if (pollers_.load() > 0) return {};
    {
      std::lock_guard<Mutex> lock(mu_);
      ++threads_;
    }
    return Spawn();
  }

  void ThreadEnded() {
    bool none = false;
    {
      std::lock_guard<Mutex> lock(mu_);
      none = --threads_ == 0;
    }
    if (none) changed_.notify_all();
  }

  void Loop() {
    const size_t max_idle = std::max<size_t>(shared_->options.max_idle_pollers, 1);
    for (;;) {
      pollers_.fetch_add(1);
      void* tag = nullptr;
      bool ok = false;
      auto status = cq_->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kIdleTimeout);
      // Counted before the check, so that of several idle threads at least one stays.
      const size_t others = pollers_.fetch_sub(1) - 1;
      if (status == grpc::CompletionQueue::SHUTDOWN) break;
      if (status == grpc::CompletionQueue::TIMEOUT) {
        // Idle: retire if enough others poll. Retiring only when idle keeps a busy server's
        // threads from coming and going.
        if (others >= max_idle && pollers_.load() >= max_idle) break;
        continue;
      }
      static_cast<Tag*>(tag)->Proceed(ok);
    }
    ThreadEnded();
  }

  static constexpr std::chrono::seconds kIdleTimeout{10};

  const std::shared_ptr<Shared> shared_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::atomic<size_t> pollers_{0};
  std::atomic<size_t> active_calls_{0};
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::condition_variable changed_;
  size_t threads_ = 0;
  bool started_ = false;
};

namespace {

using Queue = Dispatcher::Queue;
using Shared = Dispatcher::Shared;

// The state of one accepted call, shared by whoever uses it: the library while it owes the call
// events (the arrival, the final operation's completion and the end report), the thread that
// runs it, and tasks that hold it through its context. `Call` asks for its kind of call in Ask(),
// runs it in Run() and answers it in Answer().
template <typename Call>
class CallBase : public SlotTask, public std::enable_shared_from_this<Call> {
 public:
  CallBase(std::shared_ptr<Shared> shared, const Dispatcher::Method& method,
           std::shared_ptr<Queue> queue)
      : shared_(std::move(shared)), method_(method), queue_(std::move(queue)) {}

  // Asks the library for the next call of this method; `self` is this call.
  void Request(std::shared_ptr<Call> self) {
    self_ = std::move(self);
    // Before the call is requested: the library then reports the call's end (finished or
    // cancelled).
    server_ctx_.AsyncNotifyWhenDone(&ended_);
    static_cast<Call*>(this)->Ask(&arrived_);
  }

 protected:
  // One event of the call, forwarded to its handler method.
  class Event final : public Tag {
   public:
    Event(CallBase* call, void (CallBase::*handler)(bool)) : call_(call), handler_(handler) {}
    void Proceed(bool ok) override { (call_->*handler_)(ok); }

   private:
    CallBase* call_;
    void (CallBase::*handler_)(bool);
  };

  Tag* FinishTag() { return &finished_; }

  const std::shared_ptr<Shared> shared_;
  const Dispatcher::Method& method_;
  const std::shared_ptr<Queue> queue_;
  grpc::ServerContext server_ctx_;
  std::optional<CallContext> ctx_;

 private:
  void Arrived(bool ok) {
    if (!ok) {
      // Never started, so no end will be reported either.
      auto last = std::move(self_);
      return;
    }
    if (queue_->CallStarted()) {
      auto next = std::make_shared<Call>(shared_, method_, queue_);
      next->Request(next);
    }
    ctx_.emplace(MakeContext());
    static_cast<Call*>(this)->Accepted();
    queue_->Run(self_, static_cast<Call*>(this)->Slots());
  }

  CallContext MakeContext() {
    CallContext::Metadata metadata;
    for (const auto& [key, value] : server_ctx_.client_metadata()) {
      metadata.emplace(ToString(key), ToString(value));
    }
    return CallContext::ForCall(method_.full_method, server_ctx_.peer(), std::move(metadata),
                                MonotonicDeadline(server_ctx_.deadline(), SystemClock()), cancel_,
                                static_cast<Call*>(this)->ServerSide());
  }

  void Finished(bool /*ok*/) {
    static_cast<Call*>(this)->AnswerSent();
    Release();
  }

  void Ended(bool /*ok*/) {
    if (server_ctx_.IsCancelled()) {
      // The caller's timeout is counted here from when its call arrived, so its own deadline,
      // which ends the call from its side, passes a little before this one; on a loaded machine
      // by tens of milliseconds.
      const bool deadline_passed =
          std::chrono::system_clock::now() + kDeadlineSkew >= server_ctx_.deadline();
      cancel_->Cancel(deadline_passed ? CancelReason::kDeadlineExceeded : CancelReason::kCancelled);
    }
    Release();
  }

  // One of the two closing events has come; after both the library is done with the call.
  void Release() {
    if (pending_.fetch_sub(1) == 1) {
      std::shared_ptr<Queue> queue = queue_;
      std::shared_ptr<Call> last = std::move(self_);
      last.reset();
      queue->CallEnded();
    }
  }

  std::shared_ptr<CancelState> cancel_ = std::make_shared<CancelState>();
  std::shared_ptr<Call> self_;  // held while the library owes the call events
  std::atomic<int> pending_{2};
  Event arrived_{this, &CallBase::Arrived};
  Event finished_{this, &CallBase::Finished};
  Event ended_{this, &CallBase::Ended};
};

class UnaryCall final : public CallBase<UnaryCall>, public ServerCall {
 public:
  UnaryCall(std::shared_ptr<Shared> shared, const Dispatcher::Method& method,
            std::shared_ptr<Queue> queue)
      : CallBase(std::move(shared), method, std::move(queue)), responder_(&server_ctx_) {}

  void Ask(Tag* tag) {
    method_.service->RequestAsyncUnary(method_.index, &server_ctx_, &request_bytes_, &responder_,
                                       queue_->cq(), queue_->cq(), tag);
  }

  void Accepted() { shared_->UnaryStarted(); }
  HandlerSlots& Slots() { return *shared_->unary_slots; }
  std::weak_ptr<ServerCall> ServerSide() {
    return std::static_pointer_cast<ServerCall>(shared_from_this());
  }
  void AnswerSent() { shared_->UnaryEnded(); }

  void Run() override {
    if (ctx_->Done()) {
      // It ended while waiting for a thread.
      Refuse(CancellationError(*ctx_));
      return;
    }
    profiles::TraceSpan span(method_.full_method);
    request_.reset(method_.request_prototype->New());
    Error error = Decode(request_bytes_, *request_);
    UnaryResult result =
        error ? UnaryResult(error)
              : Guarded([&]() -> UnaryResult { return method_.unary(*ctx_, *request_); });
    if (result.ok() && result.value() == nullptr) {
      result = Error::WithCode(grpc::StatusCode::INTERNAL, "the handler gave no response");
    }
    if (result.ok()) {
      grpc::ByteBuffer response;
      Error encode_error = Encode(*result.value(), response);
      if (!encode_error) {
        Answer(grpc::Status::OK, &response);
        return;
      }
      result = encode_error;
    }
    Answer(ToStatus(result.error()), nullptr);
  }

  void Refuse(const Error& error) override { Answer(ToStatus(error), nullptr); }
  bool AnswerNow(const Error& error) override { return Answer(ToStatus(error), nullptr); }

 private:
  // The first answer goes out; later ones are dropped.
  bool Answer(const grpc::Status& status, const grpc::ByteBuffer* response) {
    if (answered_.exchange(true)) return false;
    if (response != nullptr) {
      responder_.Finish(*response, status, FinishTag());
    } else {
      responder_.FinishWithError(status, FinishTag());
    }
    return true;
  }

  grpc::ByteBuffer request_bytes_;
  std::unique_ptr<Message> request_;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> responder_;
  std::atomic<bool> answered_{false};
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
  StreamCall(std::shared_ptr<Shared> shared, const Dispatcher::Method& method,
             std::shared_ptr<Queue> queue)
      : CallBase(std::move(shared), method, std::move(queue)), stream_(&server_ctx_) {}

  void Ask(Tag* tag) {
    method_.service->RequestAsyncBidiStreaming(method_.index, &server_ctx_, &stream_, queue_->cq(),
                                               queue_->cq(), tag);
  }

  void Accepted() {}
  HandlerSlots& Slots() { return *shared_->stream_slots; }
  std::weak_ptr<ServerCall> ServerSide() { return {}; }
  void AnswerSent() {}

  void Run() override {
    if (ctx_->Done()) {
      Refuse(CancellationError(*ctx_));
      return;
    }
    profiles::TraceSpan span(method_.full_method);
    Close(Guarded([&] { return method_.stream(*ctx_, *this); }));
  }

  void Refuse(const Error& error) override { Close(error); }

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
                          : Error::WithCode(grpc::StatusCode::UNAVAILABLE,
                                            "the stream is closed: the caller has gone");
    }
    return {};
  }

 private:
  void Close(const Error& error) { stream_.Finish(ToStatus(error), FinishTag()); }

  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> stream_;
  Operation read_;
  Operation write_;
};

// A call of a method no service offers: answered at once.
class UnknownCall final : public Tag {
 public:
  UnknownCall(grpc::AsyncGenericService& service, std::shared_ptr<Queue> queue,
              std::shared_ptr<Shared> shared)
      : service_(service),
        queue_(std::move(queue)),
        shared_(std::move(shared)),
        stream_(&server_ctx_) {}

  void Request() { service_.RequestCall(&server_ctx_, &stream_, queue_->cq(), queue_->cq(), this); }

  void Proceed(bool ok) override {
    if (finishing_) {
      std::shared_ptr<Queue> queue = queue_;
      delete this;
      queue->CallEnded();
      return;
    }
    if (!ok) {
      delete this;
      return;
    }
    finishing_ = true;
    if (queue_->CallStarted()) (new UnknownCall(service_, queue_, shared_))->Request();
    stream_.Finish(UnknownMethodStatus(server_ctx_.method(), shared_->service_names), this);
  }

 private:
  grpc::AsyncGenericService& service_;
  const std::shared_ptr<Queue> queue_;
  const std::shared_ptr<Shared> shared_;
  grpc::GenericServerContext server_ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  bool finishing_ = false;
};

}  // namespace

const Error& ServerStream::EndOfStream() {
  static const Error kEndOfStream = Error::New("end of stream");
  return kEndOfStream;
}

Dispatcher::Dispatcher() : Dispatcher(Options{}) {}

Dispatcher::Dispatcher(Options options)
    : options_(std::move(options)), timers_(options_.thread_name.substr(0, 9) + "-timer") {
  if (options_.queues == 0) {
    options_.queues = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  }
  options_.max_handler_threads = std::max<size_t>(options_.max_handler_threads, 1);
  options_.max_stream_threads = std::max<size_t>(options_.max_stream_threads, 1);
  shared_ = std::make_shared<Shared>(options_, timers_);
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
      shared_->methods.push_back(std::move(method));
    }
    builder.RegisterService(raw.get());
    raw_services_.push_back(std::move(raw));
  }
  shared_->service_names = ServiceNames();
  unknown_methods_ = std::make_unique<grpc::AsyncGenericService>();
  builder.RegisterAsyncGenericService(unknown_methods_.get());
  for (size_t i = 0; i < options_.queues; ++i) {
    queues_.push_back(std::make_shared<Queue>(shared_, builder.AddCompletionQueue()));
  }
}

Error Dispatcher::Start() {
  for (auto& queue : queues_) {
    for (const auto& method : shared_->methods) {
      size_t requests = method->request_prototype ? options_.requests_per_method : 2;
      for (size_t i = 0; i < requests; ++i) {
        if (method->request_prototype) {
          auto call = std::make_shared<UnaryCall>(shared_, *method, queue);
          call->Request(call);
        } else {
          auto call = std::make_shared<StreamCall>(shared_, *method, queue);
          call->Request(call);
        }
      }
    }
    (new UnknownCall(*unknown_methods_, queue, shared_))->Request();
  }
  for (auto& queue : queues_) {
    if (Error error = queue->Start()) return error;
  }
  return {};
}

bool Dispatcher::WaitForCallsInProgress(std::chrono::steady_clock::time_point deadline) {
  return shared_->WaitForUnary(deadline);
}

void Dispatcher::Stop() {
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_wait;
  for (auto& queue : queues_) queue->Stop(deadline);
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

int StatusCode(const Error& error) {
  if (!error) return grpc::StatusCode::OK;
  return error.Code().value_or(grpc::StatusCode::UNKNOWN);
}

grpc::Status ToStatus(const Error& error) {
  if (!error) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(StatusCode(error)), error.Text());
}

Error CancellationError(const CallContext& ctx) {
  if (ctx.Reason() == CancelReason::kDeadlineExceeded) {
    return Error::WithCode(grpc::StatusCode::DEADLINE_EXCEEDED, ErrDeadlineExceeded().Text());
  }
  return Error::WithCode(grpc::StatusCode::CANCELLED, ErrCanceled().Text());
}

}  // namespace framework::rpcserver
