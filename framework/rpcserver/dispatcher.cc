#include "framework/rpcserver/dispatcher.h"

#include <grpcpp/generic/async_generic_service.h>

#include <algorithm>
#include <thread>

#include "framework/rpcserver/dispatch/call.h"
#include "framework/rpcserver/dispatch/call_queue.h"
#include "framework/rpcserver/dispatch/method.h"
#include "framework/rpcserver/dispatch/stream_call.h"
#include "framework/rpcserver/dispatch/unary_call.h"
#include "framework/rpcserver/dispatch/unknown_methods.h"

namespace framework::rpcserver {

Dispatcher::Dispatcher() : Dispatcher(Options{}) {}

Dispatcher::Dispatcher(Options options)
    : options_(std::move(options)), timers_(options_.thread_name.substr(0, 9) + "-timer") {
  if (options_.queues == 0) {
    options_.queues = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  }
  options_.max_handler_threads = std::max<size_t>(options_.max_handler_threads, 1);
  options_.max_stream_threads = std::max<size_t>(options_.max_stream_threads, 1);
  shared_ = std::make_shared<dispatch::CallShared>(
      options_.max_handler_threads, options_.max_stream_threads, options_.handler_wait, timers_);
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
    auto raw = std::make_unique<dispatch::RawService>();
    for (const auto& desc : service.methods) {
      shared_->methods.push_back(
          dispatch::ComposeMethod(service, desc, *raw, unary_chain_, stream_chain_));
    }
    builder.RegisterService(raw.get());
    raw_services_.push_back(std::move(raw));
  }
  shared_->service_names = ServiceNames();
  unknown_methods_ = std::make_unique<grpc::AsyncGenericService>();
  builder.RegisterAsyncGenericService(unknown_methods_.get());
  for (size_t i = 0; i < options_.queues; ++i) {
    queues_.push_back(std::make_shared<dispatch::CallQueue>(
        options_.thread_name, options_.max_idle_pollers, builder.AddCompletionQueue()));
  }
}

Error Dispatcher::Start() {
  for (auto& queue : queues_) {
    for (const auto& method : shared_->methods) {
      size_t requests = method->request_prototype ? options_.requests_per_method : 2;
      for (size_t i = 0; i < requests; ++i) {
        if (method->request_prototype) {
          dispatch::RequestUnaryCall(shared_, *method, queue);
        } else {
          dispatch::RequestStreamCall(shared_, *method, queue);
        }
      }
    }
    dispatch::RequestUnknownCall(*unknown_methods_, queue, shared_);
  }
  for (auto& queue : queues_) {
    if (Error error = queue->Start()) return error;
  }
  return {};
}

bool Dispatcher::WaitForCallsInProgress(std::chrono::steady_clock::time_point deadline) {
  return shared_->admission.WaitForUnary(deadline);
}

void Dispatcher::Stop() {
  const auto deadline = std::chrono::steady_clock::now() + options_.stop_wait;
  for (auto& queue : queues_) queue->Stop(deadline);
  queues_.clear();
}

std::function<Dispatcher::Load()> Dispatcher::LoadReader() const {
  return [shared = shared_] {
    const dispatch::Admission& admission = shared->admission;
    return Load{admission.UnarySlots().InUse(), admission.UnarySlots().Max(),
                admission.UnarySlots().Waiting(), admission.StreamSlots().InUse(),
                admission.StreamSlots().Max()};
  };
}

}  // namespace framework::rpcserver
