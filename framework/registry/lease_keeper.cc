#include "framework/registry/lease_keeper.h"

#include <mutex>
#include <string>
#include <utility>

namespace framework::registry {
namespace {

// Pause before a broken stream is opened again.
constexpr auto kReopenPause = std::chrono::milliseconds(500);

}  // namespace

LeaseKeeper::LeaseKeeper(std::shared_ptr<EtcdConnection> connection, int64_t lease,
                         int64_t ttl_seconds, const Clock& clock)
    : connection_(std::move(connection)),
      lease_(lease),
      clock_(clock),
      ttl_(ttl_seconds),
      last_answer_(clock.Now()) {}

Result<std::shared_ptr<LeaseKeeper>> LeaseKeeper::Open(std::shared_ptr<EtcdConnection> connection,
                                                       int64_t lease, int64_t ttl_seconds,
                                                       const Clock& clock) {
  std::shared_ptr<LeaseKeeper> keeper(
      new LeaseKeeper(std::move(connection), lease, ttl_seconds, clock));
  if (Error error = keeper->OpenStream()) return error;
  return keeper;
}

LeaseKeeper::~LeaseKeeper() { CloseStream(); }

Error LeaseKeeper::OpenStream() {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease_);
  bool stopped = false;
  const grpc::Status status = connection_->Invoke([&](const auto& endpoint, const auto& context) {
    {
      std::lock_guard<Mutex> lock(mu_);
      stopped = stopped_;
      if (stopped) return grpc::Status::OK;
      context_ = context;
    }
    endpoint_ = endpoint;
    stream_ = endpoint->lease->LeaseKeepAlive(context.get());
    return stream_->Write(request) ? grpc::Status::OK : CloseStream();
  });
  return status.ok() || stopped ? Error() : StatusError(status);
}

grpc::Status LeaseKeeper::CloseStream() {
  if (!stream_) return grpc::Status::OK;
  std::shared_ptr<grpc::ClientContext> context;
  {
    std::lock_guard<Mutex> lock(mu_);
    context = context_;
  }
  // Finish() would wait for the server to end a stream that is still open.
  if (context) context->TryCancel();
  grpc::Status status = stream_->Finish();
  stream_.reset();
  return status;
}

bool LeaseKeeper::Stopped() {
  std::lock_guard<Mutex> lock(mu_);
  return stopped_;
}

bool LeaseKeeper::WaitForStop(std::chrono::steady_clock::duration timeout) {
  auto lock = mu_.Lock();
  return mu_.WaitFor(stop_changed_, lock, timeout, [this] { return stopped_; });
}

void LeaseKeeper::Stop() {
  std::shared_ptr<grpc::ClientContext> context;
  {
    std::lock_guard<Mutex> lock(mu_);
    stopped_ = true;
    context = context_;
  }
  stop_changed_.notify_all();
  if (context) context->TryCancel();
}

std::optional<Clock::TimePoint> LeaseKeeper::LastRenewal() const {
  const Clock::Duration::rep renewed = renewed_at_.load(std::memory_order_relaxed);
  if (renewed == 0) return std::nullopt;
  return Clock::TimePoint(Clock::Duration(renewed));
}

Error LeaseKeeper::Run() {
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease_);
  for (;;) {
    if (Stopped()) return {};
    const auto expiry = last_answer_ + ttl_;
    if (!stream_) {
      if (clock_.Now() >= expiry) {
        return Error::New("etcdclient: no renewal answer for lease " + std::to_string(lease_) +
                          " within its time to live");
      }
      if (WaitForStop(kReopenPause)) return {};
      OpenStream();
      continue;
    }
    // A read that outlasts the lease is cut off; the stream then counts as broken.
    std::shared_ptr<grpc::ClientContext> context;
    {
      std::lock_guard<Mutex> lock(mu_);
      context = context_;
    }
    auto timer = watchdog_.Schedule(std::chrono::steady_clock::now() + (expiry - clock_.Now()),
                                    [context] { context->TryCancel(); });
    etcdserverpb::LeaseKeepAliveResponse response;
    const bool answered = stream_->Read(&response);
    if (timer.ok()) watchdog_.Cancel(timer.value());
    if (Stopped()) return {};
    if (!answered) {
      const grpc::Status status = CloseStream();
      if (connection_->TokenRefused(status)) connection_->Authenticate(std::nullopt);
      if (status.error_code() == grpc::StatusCode::UNAVAILABLE && endpoint_) {
        connection_->MoveOn(*endpoint_);
      }
      continue;
    }
    if (response.ttl() <= 0) {
      return Error::New("etcdclient: lease " + std::to_string(lease_) +
                        " has expired or does not exist");
    }
    last_answer_ = clock_.Now();
    renewed_at_.store(last_answer_.time_since_epoch().count(), std::memory_order_relaxed);
    ttl_ = std::chrono::seconds(response.ttl());
    if (WaitForStop(std::chrono::duration_cast<std::chrono::milliseconds>(ttl_) / 3)) return {};
    if (!stream_->Write(request)) CloseStream();
  }
}

}  // namespace framework::registry
