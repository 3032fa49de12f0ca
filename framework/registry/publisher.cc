#include "framework/registry/publisher.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "framework/core/thread.h"
#include "framework/logging/logx.h"
#include "framework/registry/address.h"
#include "framework/registry/clients.h"
#include "framework/registry/tls_files.h"

namespace framework::registry {

namespace logx = logging::logx;

namespace {

constexpr auto kRepublishPause = std::chrono::seconds(1);

}  // namespace

// What the publisher shares with its task and its wrap-up listener.
struct Publisher::State {
  mutable Mutex mu;
  std::condition_variable quit_changed;
  bool quit = false;
  std::string value;
  std::string full_key;
  int64_t lease = 0;
  std::shared_ptr<LeaseKeeper> keeper;

  void Quit() {
    std::shared_ptr<LeaseKeeper> current;
    {
      std::lock_guard<Mutex> lock(mu);
      if (quit) return;
      quit = true;
      current = keeper;
    }
    quit_changed.notify_all();
    if (current) current->Stop();
  }

  bool Quitting() const {
    std::lock_guard<Mutex> lock(mu);
    return quit;
  }

  // Waits up to `timeout` for the quit signal; true when it was raised.
  bool WaitForQuit(std::chrono::steady_clock::duration timeout) {
    auto lock = mu.Lock();
    return mu.WaitFor(quit_changed, lock, timeout, [this] { return quit; });
  }
};

Publisher::Publisher(config::EtcdConf conf, std::string listen_on, shutdown::ListenerList* wrap_up,
                     const Clock& clock)
    : conf_(std::move(conf)),
      listen_on_(std::move(listen_on)),
      wrap_up_(wrap_up),
      clock_(clock),
      state_(std::make_shared<State>()) {}

Publisher::~Publisher() {
  state_->Quit();
  if (task_.joinable()) task_.join();
}

Error Publisher::Publish() {
  {
    std::lock_guard<Mutex> lock(state_->mu);
    state_->value = PublishedAddress(listen_on_);
  }
  const std::string cluster = ClusterKey(conf_.Hosts);
  if (!conf_.User.empty() && !conf_.Pass.empty()) SetAccount(cluster, {conf_.User, conf_.Pass});
  if (!conf_.CertFile.empty() && !conf_.CertKeyFile.empty() && !conf_.CACertFile.empty()) {
    auto tls =
        LoadTls(conf_.CertFile, conf_.CertKeyFile, conf_.CACertFile, conf_.InsecureSkipVerify);
    logx::Must(tls.error());
    SetTls(cluster, std::move(tls).value());
  }
  auto client = GetClient(conf_.Hosts);
  if (!client.ok()) return client.error();
  client_ = std::move(client).value();

  if (Error error = Register()) return error;
  if (wrap_up_ != nullptr) wrap_up_->Add([state = state_] { state->Quit(); });
  auto keeper = client_->KeepAlive(Lease(), kLeaseSeconds, clock_);
  if (!keeper.ok()) return keeper.error();
  Adopt(keeper.value());
  try {
    task_ = StartThread("etcd-keepalive", [this, keeper = std::move(keeper).value()] {
      try {
        KeepAliveLoop(keeper);
      } catch (const std::exception& e) {
        logx::ErrorStack("etcd publisher: ", e.what());
      }
    });
  } catch (const std::system_error& e) {
    return Error::New(std::string("etcd publisher: ") + e.what());
  }
  return {};
}

void Publisher::Quit() { state_->Quit(); }

std::string Publisher::FullKey() const {
  std::lock_guard<Mutex> lock(state_->mu);
  return state_->full_key;
}

int64_t Publisher::Lease() const {
  std::lock_guard<Mutex> lock(state_->mu);
  return state_->lease;
}

std::optional<Clock::Duration> Publisher::SinceRenewal() const {
  std::shared_ptr<LeaseKeeper> keeper;
  {
    std::lock_guard<Mutex> lock(state_->mu);
    keeper = state_->keeper;
  }
  const std::optional<Clock::TimePoint> renewed = keeper ? keeper->LastRenewal() : std::nullopt;
  if (!renewed) return std::nullopt;
  return clock_.Now() - *renewed;
}

std::string Publisher::Value() const {
  std::lock_guard<Mutex> lock(state_->mu);
  return state_->value;
}

Error Publisher::Register() {
  auto lease = client_->Grant(kLeaseSeconds);
  if (!lease.ok()) return lease.error();
  const std::string full_key =
      conf_.Key + "/" + std::to_string(conf_.ID > 0 ? conf_.ID : lease.value());
  {
    std::lock_guard<Mutex> lock(state_->mu);
    state_->lease = lease.value();
    state_->full_key = full_key;
  }
  return client_->Put(full_key, Value(), lease.value());
}

bool Publisher::Adopt(const std::shared_ptr<LeaseKeeper>& keeper) {
  bool quit = false;
  {
    std::lock_guard<Mutex> lock(state_->mu);
    state_->keeper = keeper;
    quit = state_->quit;
  }
  if (quit) keeper->Stop();
  return !quit;
}

void Publisher::Revoke() {
  if (Error error = client_->Revoke(Lease())) {
    logx::Errorf("etcd publisher revoke: %s", error.Text());
  }
}

void Publisher::KeepAliveLoop(std::shared_ptr<LeaseKeeper> keeper) {
  for (;;) {
    // Returns when the lease is lost, or at once once the quit signal has stopped the keeper.
    keeper->Run();
    Revoke();
    if (state_->Quitting()) return;
    for (;;) {
      if (state_->WaitForQuit(kRepublishPause)) return;
      if (Error error = Register()) {
        logx::Errorf("etcd publisher doRegister: %s", error.Text());
        continue;
      }
      auto next = client_->KeepAlive(Lease(), kLeaseSeconds, clock_);
      if (!next.ok()) {
        logx::Errorf("etcd publisher keepAliveAsync: %s", next.error().Text());
        continue;
      }
      keeper = std::move(next).value();
      if (!Adopt(keeper)) {
        Revoke();
        return;
      }
      break;
    }
  }
}

}  // namespace framework::registry
