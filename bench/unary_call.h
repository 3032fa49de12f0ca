// UnaryCall: one unary call of the load client, driven through a completion queue.
//
// Start() begins a call on a fresh context, with the deadline and metadata given; its completion
// is posted on the queue tagged with the UnaryCall itself, and status() then holds the outcome.
// The same object may be started again once its completion has come (a closed loop's call
// slot), or be started once and dropped (an open loop's scheduled call). StubCall makes the calls
// of one method of action.Action.
// Thread-safety: used by one thread at a time: the one that starts it, then the one that drains
// its queue.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/proto/action.grpc.pb.h"

namespace bench {

using Metadata = std::vector<std::pair<std::string, std::string>>;

class UnaryCall {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~UnaryCall() = default;

  // Every call sends `metadata`. REQUIRES: it outlives the calls.
  void SetMetadata(const Metadata* metadata) { metadata_ = metadata; }

  // Starts a call; `started` is the time its latency counts from.
  void Start(grpc::CompletionQueue* cq, std::chrono::system_clock::time_point deadline,
             Clock::time_point started = Clock::now()) {
    context_.emplace();
    context_->set_deadline(deadline);
    if (metadata_ != nullptr) {
      for (const auto& [key, value] : *metadata_) context_->AddMetadata(key, value);
    }
    started_ = started;
    StartCall(&*context_, cq);
  }

  Clock::time_point started() const { return started_; }
  const grpc::Status& status() const { return status_; }

 protected:
  // Starts the method's call on `context` and asks for its completion on `cq`, tagged `this`,
  // with the outcome written to status_.
  virtual void StartCall(grpc::ClientContext* context, grpc::CompletionQueue* cq) = 0;

  grpc::Status status_;

 private:
  std::optional<grpc::ClientContext> context_;
  Clock::time_point started_;
  const Metadata* metadata_ = nullptr;
};

// `renew`, when given, changes the request before each call (a fresh id for every add).
template <class Request, class Response, auto Prepare>
class StubCall final : public UnaryCall {
 public:
  StubCall(action::Action::Stub* stub, Request request, void (*renew)(Request&) = nullptr)
      : stub_(stub), request_(std::move(request)), renew_(renew) {}

 private:
  void StartCall(grpc::ClientContext* context, grpc::CompletionQueue* cq) override {
    if (renew_ != nullptr) renew_(request_);
    reader_ = (stub_->*Prepare)(context, request_, cq);
    reader_->StartCall();
    reader_->Finish(&response_, &status_, this);
  }

  action::Action::Stub* stub_;
  Request request_;
  void (*renew_)(Request&);
  Response response_;
  std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader_;
};

}  // namespace bench
