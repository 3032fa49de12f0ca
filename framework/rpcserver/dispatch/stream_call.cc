/*
 * Serves stream calls by giving the handler blocking reads and writes over the library's
 * asynchronous ones. Recv() and Send() start an operation and sleep until a poller delivers its
 * event, so another thread must be polling the queue meanwhile. Whatever way a call goes, it ends
 * in one Close(), whose completion is one of the two events that release the call.
 */
#include "framework/rpcserver/dispatch/stream_call.h"

#include <grpcpp/support/async_stream.h>

#include <condition_variable>

#include "framework/core/mutex.h"
#include "framework/core/trace.h"
#include "framework/rpcserver/call_status.h"
#include "framework/rpcserver/dispatch/message_coding.h"

namespace framework::rpcserver::dispatch {

namespace {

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

  // Clears done_ before returning so that the same object can wait for the next operation. This
  // allows one operation at a time on each Operation; reads and writes have their own, so one of
  // each may overlap.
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
  StreamCall(std::shared_ptr<CallShared> shared, const Method& method,
             std::shared_ptr<CallQueue> queue)
      : CallBase(std::move(shared), method, std::move(queue)), stream_(&server_ctx_) {}

  void Ask(Tag* tag) {
    method_.service->RequestAsyncBidiStreaming(method_.index, &server_ctx_, &stream_, queue_->cq(),
                                               queue_->cq(), tag);
  }

  void Accepted() {}
  HandlerSlots& Slots() { return shared_->admission.StreamSlots(); }
  // Empty, so a stream cannot be answered early: only Run() and Refuse() close it, and no guard
  // against a second close is kept.
  std::weak_ptr<ServerCall> ServerSide() { return {}; }
  void AnswerSent() {}

  void Run() override {
    // A call that has already ended is still finished, since its release waits for the final
    // operation's completion.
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
    // A failed read means that no message will follow; the context tells an ended call from a
    // caller that has merely finished sending.
    if (!read_.Await()) return ctx_->Done() ? CancellationError(*ctx_) : EndOfStream();
    return Decode(buffer, message);
  }

  Error Send(const Message& message) override {
    grpc::ByteBuffer buffer;
    // An encoding failure returns before a write is started, so the stream stays usable and the
    // handler decides what to do.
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

}  // namespace

void RequestStreamCall(const std::shared_ptr<CallShared>& shared, const Method& method,
                       const std::shared_ptr<CallQueue>& queue) {
  StreamCall::Request(shared, method, queue);
}

}  // namespace framework::rpcserver::dispatch

namespace framework::rpcserver {

// One shared object, built on first use.
const Error& ServerStream::EndOfStream() {
  static const Error kEndOfStream = Error::New("end of stream");
  return kEndOfStream;
}

}  // namespace framework::rpcserver
