/*
 * Serves unary calls: the library fills in the request bytes on arrival, and Run() decodes them,
 * calls the composed handler and encodes its result. Run(), Refuse() and AnswerNow() may compete
 * to answer, so all go through Answer(), which lets one of them start the final operation. That
 * operation's completion ends the call's count in admission, even if the handler is still running.
 */
#include "framework/rpcserver/dispatch/unary_call.h"

#include <grpcpp/support/async_unary_call.h>

#include "framework/core/trace.h"
#include "framework/rpcserver/call_status.h"
#include "framework/rpcserver/dispatch/message_coding.h"

namespace framework::rpcserver::dispatch {

namespace {

class UnaryCall final : public CallBase<UnaryCall>, public ServerCall {
 public:
  UnaryCall(std::shared_ptr<CallShared> shared, const Method& method,
            std::shared_ptr<CallQueue> queue)
      : CallBase(std::move(shared), method, std::move(queue)), responder_(&server_ctx_) {}

  void Ask(Tag* tag) {
    method_.service->RequestAsyncUnary(method_.index, &server_ctx_, &request_bytes_, &responder_,
                                       queue_->cq(), queue_->cq(), tag);
  }

  // Counted before the call waits for a slot, so a stop also waits for calls that are still
  // queued. AnswerSent() is the matching decrement.
  void Accepted() { shared_->admission.UnaryStarted(); }
  HandlerSlots& Slots() { return shared_->admission.UnarySlots(); }
  // Weak because the context is a member of this call: a strong pointer in it would keep the call
  // alive for ever.
  std::weak_ptr<ServerCall> ServerSide() {
    return std::static_pointer_cast<ServerCall>(shared_from_this());
  }
  void AnswerSent() { shared_->admission.UnaryEnded(); }

  void Run() override {
    if (ctx_->Done()) {
      // It ended while waiting for a thread.
      Refuse(CancellationError(*ctx_));
      return;
    }
    profiles::TraceSpan span(method_.full_method);
    // Kept in a member so that the request lives as long as the call, not just until Run()
    // returns.
    request_.reset(method_.request_prototype->New());
    Error error = Decode(request_bytes_, *request_);
    // A request that cannot be decoded skips the interceptors as well as the handler.
    UnaryResult result =
        error ? UnaryResult(error)
              : Guarded([&]() -> UnaryResult { return method_.unary(*ctx_, *request_); });
    // Turned into an error here because the encoding below dereferences the response.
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
      // Falls through to the error answer, so the caller still gets a status.
      result = encode_error;
    }
    Answer(ToStatus(result.error()), nullptr);
  }

  void Refuse(const Error& error) override { Answer(ToStatus(error), nullptr); }
  bool AnswerNow(const Error& error) override { return Answer(ToStatus(error), nullptr); }

 private:
  // The first answer goes out; later ones are dropped.
  bool Answer(const grpc::Status& status, const grpc::ByteBuffer* response) {
    // The exchange picks one winner: the first thread reads false and answers, a later one reads
    // true and leaves. A second finish would deliver the completion twice and take pending_ from 2
    // to 0 before the end report had come.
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

}  // namespace

void RequestUnaryCall(const std::shared_ptr<CallShared>& shared, const Method& method,
                      const std::shared_ptr<CallQueue>& queue) {
  UnaryCall::Request(shared, method, queue);
}

}  // namespace framework::rpcserver::dispatch
