#include "framework/rpcserver/dispatch/unknown_methods.h"

#include "framework/rpcserver/call_status.h"

namespace framework::rpcserver::dispatch {

namespace {

// A call of a method no service offers: answered at once.
class UnknownCall final : public Tag {
 public:
  UnknownCall(grpc::AsyncGenericService& service, std::shared_ptr<CallQueue> queue,
              std::shared_ptr<CallShared> shared)
      : service_(service),
        queue_(std::move(queue)),
        shared_(std::move(shared)),
        stream_(&server_ctx_) {}

  void Request() { service_.RequestCall(&server_ctx_, &stream_, queue_->cq(), queue_->cq(), this); }

  void Proceed(bool ok) override {
    if (finishing_) {
      std::shared_ptr<CallQueue> queue = queue_;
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
  const std::shared_ptr<CallQueue> queue_;
  const std::shared_ptr<CallShared> shared_;
  grpc::GenericServerContext server_ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  bool finishing_ = false;
};

}  // namespace

void RequestUnknownCall(grpc::AsyncGenericService& service, const std::shared_ptr<CallQueue>& queue,
                        const std::shared_ptr<CallShared>& shared) {
  (new UnknownCall(service, queue, shared))->Request();
}

}  // namespace framework::rpcserver::dispatch
