/*
 * Runs a one-member etcd for tests and drives it through etcdctl. Start() and Restart() both go
 * through LaunchOn(), which records the address, starts the process and waits until a health check
 * by Ctl() succeeds. The options, ports, data folder and root password live in the object, so a
 * server that was killed can come back with the same address and data.
 */
#include "testing/etcd.h"

#include <chrono>
#include <csignal>

#include "testing/files.h"

namespace testing_support {
namespace {

using framework::Error;
using namespace std::chrono_literals;

// Where Debian's etcd-server and etcd-client put their programs.
constexpr const char* kServer = "/usr/bin/etcd";
constexpr const char* kCtl = "/usr/bin/etcdctl";

constexpr auto kReadyTimeout = 60s;
constexpr auto kStopTimeout = 30s;

}  // namespace

framework::Result<std::unique_ptr<EtcdServer>> EtcdServer::Start(const Options& options) {
  std::unique_ptr<EtcdServer> server(new EtcdServer());
  // Must be set before StartServer(), since LaunchOn() reads the TLS and token settings from it.
  server->options_ = options;
  if (Error error = server->StartServer()) return error;
  return server;
}

EtcdServer::~EtcdServer() {
  if (server_) {
    server_->Signal(SIGTERM);
    server_->Wait(kStopTimeout);
    // Resetting here ends the process before the other members, dir_ included, are destroyed.
    server_.reset();  // kills it if it is still running
  }
}

Error EtcdServer::StartServer() {
  auto started = StartOnFreePort([this](int port) -> PortAttempt {
    // Each attempt picks a new peer port as well, since either port may be taken.
    const int peer_port = FreeLoopbackPort();
    if (peer_port == 0) return {nullptr, Error::New("etcd: no free loopback port")};
    return LaunchOn(port, peer_port);
  });
  if (!started.ok()) return started.error();
  server_ = std::move(started).value();
  return {};
}

PortAttempt EtcdServer::LaunchOn(int port, int peer_port) {
  const bool tls = !options_.cert_file.empty();
  const std::string log = dir_.path() + "/etcd.log";
  port_ = port;
  peer_port_ = peer_port;
  endpoint_ = "127.0.0.1:" + std::to_string(port);
  client_url_ = std::string(tls ? "https://" : "http://") + endpoint_;
  const std::string peer_url = "http://127.0.0.1:" + std::to_string(peer_port);
  std::vector<std::string> args = {
      "--name=test",
      "--data-dir=" + dir_.path() + "/data",
      "--listen-client-urls=" + client_url_,
      "--advertise-client-urls=" + client_url_,
      "--listen-peer-urls=" + peer_url,
      "--initial-advertise-peer-urls=" + peer_url,
      "--initial-cluster=test=" + peer_url,
      "--logger=zap",
      "--log-outputs=" + log,
  };
  if (options_.auth_token_ttl_seconds > 0) {
    args.push_back("--auth-token-ttl=" + std::to_string(options_.auth_token_ttl_seconds));
  }
  if (tls) {
    args.push_back("--cert-file=" + options_.cert_file);
    args.push_back("--key-file=" + options_.key_file);
    args.push_back("--trusted-ca-file=" + options_.ca_file);
    // etcd now refuses clients without a certificate from the given authority, which is why Ctl()
    // passes one.
    args.emplace_back("--client-cert-auth");
  }
  // The log is kept across restarts, so its earlier length marks where this run begins: with 5000
  // bytes present, new lines start at offset 5000.
  const std::size_t logged_before = ReadFile(log).size();
  auto process = Process::Start(kServer, args);
  if (!process.ok()) return {nullptr, Error::New("etcd: " + process.error().Text())};
  return AwaitServer(
      std::move(process).value(), port,
      [&] {
        return Ctl({"endpoint", "health"}).ok();
      },
      {"etcd", log, logged_before, "address already in use"}, kReadyTimeout);
}

void EtcdServer::Kill() {
  server_->Signal(SIGKILL);
  // Waiting lets the system release the ports before Restart() binds them again.
  server_->Wait(kStopTimeout);
}

Error EtcdServer::Restart() {
  // Reuses both ports, without trying others, because clients hold the old endpoint. The previous
  // process must have ended.
  PortAttempt attempt = LaunchOn(port_, peer_port_);
  if (attempt.process == nullptr) return attempt.error;
  server_ = std::move(attempt.process);
  return {};
}

framework::Result<std::string> EtcdServer::Ctl(const std::vector<std::string>& args) const {
  std::vector<std::string> all = {"--endpoints=" + client_url_, "--dial-timeout=5s"};
  if (!options_.cert_file.empty()) {
    all.push_back("--cacert=" + options_.ca_file);
    all.push_back("--cert=" + options_.ctl_cert_file);
    all.push_back("--key=" + options_.ctl_key_file);
  }
  // Set only after EnableAuth() succeeds; from then on the health check logs in as root too.
  if (!root_password_.empty()) all.push_back("--user=root:" + root_password_);
  all.insert(all.end(), args.begin(), args.end());
  Process::Options options;
  // Older etcdctl programs default to the v2 API, whose commands differ.
  options.env_set["ETCDCTL_API"] = "3";
  return RunToEnd(kCtl, all, options);
}

framework::Result<std::string> EtcdServer::Get(const std::string& key) const {
  // etcdctl also succeeds for a missing key and prints nothing, so absence is not an error here.
  return Ctl({"get", key, "--print-value-only"});
}

framework::Result<std::string> EtcdServer::Keys(const std::string& prefix) const {
  return Ctl({"get", prefix, "--prefix", "--keys-only"});
}

Error EtcdServer::EnableAuth(const std::string& password) {
  // etcd refuses to enable authentication without a root user, so the user comes first.
  if (auto added = Ctl({"user", "add", "root:" + password}); !added.ok()) return added.error();
  if (auto enabled = Ctl({"auth", "enable"}); !enabled.ok()) return enabled.error();
  // Stored last, so both commands above run without a login.
  root_password_ = password;
  return {};
}

}  // namespace testing_support
