// LeaseKeeper: keeps one etcd lease alive over etcd's renewal stream.
//
// The first renewal goes out when the keeper is opened, each next one a third of the time to
// live after the previous answer. Run() blocks while the lease is kept and returns when it can
// no longer be kept: etcd answers that the lease has expired or does not exist, or no answer
// came for a whole time to live. A stream that breaks in the meantime is opened again (on the
// next endpoint when the one in use is unavailable). Stop() makes Run() return early.
// The time to live is counted on the clock given at opening; the pauses between renewals and
// between tries to reopen a stream are waited out in real time.
// Thread-safety: Run() from one thread, once; Stop(), Lease() and LastRenewal() from any thread,
// any number of times. The keeper may outlive the client that opened it.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>

#include "framework/core/clock.h"
#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/core/timer_queue.h"
#include "framework/registry/connection.h"

namespace framework::registry {

class LeaseKeeper {
 public:
  // Opens the stream and sends the first renewal; fails when no endpoint takes the stream.
  static Result<std::shared_ptr<LeaseKeeper>> Open(std::shared_ptr<EtcdConnection> connection,
                                                   int64_t lease, int64_t ttl_seconds,
                                                   const Clock& clock);
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Renews until the lease is lost (gives the reason) or Stop() is called (gives no error).
  Error Run();
  void Stop();
  int64_t Lease() const { return lease_; }
  // When etcd last answered a renewal, on the keeper's clock; nullopt before its first answer.
  std::optional<Clock::TimePoint> LastRenewal() const;

 private:
  using Stream = grpc::ClientReaderWriter<etcdserverpb::LeaseKeepAliveRequest,
                                          etcdserverpb::LeaseKeepAliveResponse>;

  LeaseKeeper(std::shared_ptr<EtcdConnection> connection, int64_t lease, int64_t ttl_seconds,
              const Clock& clock);
  // A new stream on the endpoint in use, with the renewal request sent.
  Error OpenStream();
  // Ends the stream in use, if any; gives its status.
  grpc::Status CloseStream();
  // Waits up to `timeout` for Stop(); true when it came.
  bool WaitForStop(std::chrono::steady_clock::duration timeout);
  bool Stopped();

  const std::shared_ptr<EtcdConnection> connection_;
  const int64_t lease_;
  const Clock& clock_;
  std::chrono::seconds ttl_;
  Clock::TimePoint last_answer_;
  std::atomic<Clock::Duration::rep> renewed_at_{0};  // last_answer_ once renewed, for readers
  Mutex mu_;
  std::condition_variable stop_changed_;
  bool stopped_ = false;
  std::shared_ptr<grpc::ClientContext> context_;  // guarded by mu_; the stream's
  std::shared_ptr<const EtcdEndpoint> endpoint_;
  std::unique_ptr<Stream> stream_;  // destroyed before its context
  TimerQueue watchdog_{"etcd-lease-watch"};
};

}  // namespace framework::registry
