/*
 * Runs redis-server as child processes and talks to them through redis-cli. RedisServer::Start
 * makes the temp directory, then certificates if asked for, then launches; each port tried goes
 * through LaunchOn, which builds the arguments and waits for the child to listen. The members
 * filled on the way (`dir_`, `ca_file_`, `password_`, `port_`) are what Cli later connects with.
 * RedisCluster starts three such nodes, joins them with redis-cli and polls each until it reports
 * the cluster ready.
 */
#include "testing/redis.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "testing/certificates.h"
#include "testing/files.h"

namespace testing_support {
namespace {

using framework::Error;
using namespace std::chrono_literals;

// Where Debian's redis-server, redis-tools and openssl put their programs.
constexpr const char* kServer = "/usr/bin/redis-server";
constexpr const char* kCli = "/usr/bin/redis-cli";

// Bounds a server's start, the wait in Kill and the cluster's readiness. The cluster's error text
// spells out "30 s", so change both together.
constexpr auto kReadyTimeout = 30s;

}  // namespace

// The directory comes first because certificates and log go into it. On an early return the
// destructor of `server` removes whatever was made.
framework::Result<std::unique_ptr<RedisServer>> RedisServer::Start(const Options& options) {
  std::unique_ptr<RedisServer> server(new RedisServer());
  server->dir_ = MakeTempDir("redis");
  if (server->dir_.empty()) return Error::New("redis: cannot make a temp directory");
  server->password_ = options.password;
  if (options.tls) {
    if (Error error = server->MakeCertificates()) return error;
  }
  if (Error error = server->Launch(options)) return error;
  return server;
}

framework::Error RedisServer::MakeCertificates() {
  // The qualification is needed: the bare name would find this member function, which hides the
  // free one.
  auto made = testing_support::MakeCertificates(dir_);
  if (!made.ok()) return made.error();
  ca_file_ = made.value().ca_cert;
  server_cert_ = made.value().server_cert;
  server_key_ = made.value().server_key;
  return {};
}

// Keeps the options for Restart. LaunchOn may run several times; `port_` ends up as the port of
// the last try, which on success is the server's.
framework::Error RedisServer::Launch(const Options& options) {
  options_ = options;
  auto started = StartOnFreePort([&](int port) { return LaunchOn(port, options); });
  if (!started.ok()) return started.error();
  server_ = std::move(started).value();
  return {};
}

PortAttempt RedisServer::LaunchOn(int port, const Options& options) {
  const std::string log = dir_ + "/redis.log";
  port_ = port;
  // "--daemonize no" keeps the server in the process that was started; a daemon would fork away,
  // and Wait and Kill would deal with the wrong process.
  std::vector<std::string> args = {
      "--bind",       "127.0.0.1", "--dir",       dir_, "--save",           "",
      "--appendonly", "no",        "--daemonize", "no", "--protected-mode", "no",
      "--logfile",    log};
  if (options.tls) {
    // "--port 0" turns the plain port off, leaving TLS alone on `port`. Clients need no
    // certificate of their own, so Cli passes just the CA file.
    args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port), "--tls-cert-file",
                             server_cert_, "--tls-key-file", server_key_, "--tls-ca-cert-file",
                             ca_file_, "--tls-auth-clients", "no"});
  } else {
    args.insert(args.end(), {"--port", std::to_string(port)});
  }
  if (!options.password.empty()) args.insert(args.end(), {"--requirepass", options.password});
  if (options.cluster_port > 0) {
    // By default the bus port is the data port plus 10000, which for 60000 would be 70000, beyond
    // the range; so it is given explicitly.
    args.insert(
        args.end(),
        {"--cluster-enabled", "yes", "--cluster-config-file", dir_ + "/nodes.conf",
         "--cluster-port", std::to_string(options.cluster_port), "--cluster-node-timeout", "5000"});
  }
  // Must be measured before the start: the log is shared by repeated tries and restarts, and
  // AwaitServer looks for the port message only beyond this size.
  const size_t logged_before = ReadFile(log).size();
  auto process = Process::Start(kServer, args);
  if (!process.ok()) return {nullptr, Error::New("redis: " + process.error().Text())};
  return AwaitServer(
      std::move(process).value(), port, [] { return true; },
      {"redis", log, logged_before, "Address already in use"}, kReadyTimeout);
}

// `server_` keeps the ended Process, so Pid() still gives the old pid until Restart replaces it.
void RedisServer::Kill() {
  server_->Signal(SIGKILL);
  server_->Wait(kReadyTimeout);
}

// Calls LaunchOn directly rather than StartOnFreePort, since clients know the old address and a
// new port would not serve them. On failure `server_` remains the killed process.
framework::Error RedisServer::Restart() {
  PortAttempt attempt = LaunchOn(port_, options_);
  if (attempt.process == nullptr) return attempt.error;
  server_ = std::move(attempt.process);
  return {};
}

RedisServer::~RedisServer() {
  // Stopped before the directory is removed, so the server cannot write into it meanwhile. The
  // error_code overload below keeps a failed removal from throwing out of the destructor.
  server_.reset();  // killed: nothing of it needs keeping
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

framework::Result<std::string> RedisServer::Cli(const std::vector<std::string>& command) const {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (!ca_file_.empty()) args.insert(args.end(), {"--tls", "--cacert", ca_file_});
  if (!password_.empty()) args.insert(args.end(), {"-a", password_, "--no-auth-warning"});
  args.insert(args.end(), command.begin(), command.end());
  return RunToEnd(kCli, args);
}

framework::Result<long> RedisServer::CommandCalls(const std::string& command) const {
  auto info = Cli({"INFO", "commandstats"});
  if (!info.ok()) return info.error();
  // In "cmdstat_get:calls=12,usec=30" the number starts after the prefix and stol stops at the
  // comma, giving 12. The ":calls=" part keeps "get" from matching "getex". Redis lists only
  // commands that were called, so no entry means 0.
  const std::string prefix = "cmdstat_" + command + ":calls=";
  const size_t at = info.value().find(prefix);
  if (at == std::string::npos) return 0L;
  return std::stol(info.value().substr(at + prefix.size()));
}

framework::Result<std::unique_ptr<RedisCluster>> RedisCluster::Start() {
  std::unique_ptr<RedisCluster> cluster(new RedisCluster());
  std::vector<std::string> create = {"--cluster", "create"};
  for (int i = 0; i < 3; ++i) {
    RedisServer::Options options;
    options.cluster_port = FreeLoopbackPort();
    if (options.cluster_port == 0) return Error::New("redis: no free loopback port");
    auto node = RedisServer::Start(options);
    if (!node.ok()) return node.error();
    create.push_back(node.value()->Address());
    cluster->nodes_.push_back(std::move(node).value());
  }
  // "--cluster-yes" answers the confirmation that redis-cli would otherwise ask for. Without
  // replicas all three nodes become masters.
  create.insert(create.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  auto created = RunToEnd(kCli, create);
  if (!created.ok()) return created.error();
  // Every node must know the whole table before a test relies on any of them.
  const auto give_up = std::chrono::steady_clock::now() + kReadyTimeout;
  // One deadline covers all nodes together, not 30 s for each. A failed Cli call counts as not
  // ready yet and is repeated.
  for (const auto& node : cluster->nodes_) {
    for (;;) {
      auto info = node->Cli({"CLUSTER", "INFO"});
      if (info.ok() && info.value().find("cluster_state:ok") != std::string::npos) break;
      if (std::chrono::steady_clock::now() >= give_up) {
        return Error::New("redis: the cluster did not become ready within 30 s");
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  return cluster;
}

// Asks the first node only, so the answer is its view of the table. Null also stands for a failed
// query.
const RedisServer* RedisCluster::OwnerOf(int slot) const {
  auto slots = nodes_.front()->Cli({"CLUSTER", "SLOTS"});
  if (!slots.ok()) return nullptr;
  // Raw output: each range as its start, end, then the master's host, port and id, one a line,
  // then the replicas' likewise.
  std::istringstream lines(slots.value());
  std::vector<std::string> words;
  for (std::string line; std::getline(lines, line);) words.push_back(line);
  for (size_t i = 0; i + 3 < words.size(); ++i) {
    if (words[i + 2] != "127.0.0.1") continue;
    const int first = std::atoi(words[i].c_str());
    const int last = std::atoi(words[i + 1].c_str());
    const int port = std::atoi(words[i + 3].c_str());
    if (slot < first || slot > last) continue;
    for (const auto& node : nodes_) {
      if (node->Port() == port) return node.get();
    }
  }
  return nullptr;
}

// Left to the server so that hash tags count: "{a}1" and "{a}2" give the same slot.
framework::Result<int> RedisCluster::KeySlot(const std::string& key) const {
  auto slot = nodes_.front()->Cli({"CLUSTER", "KEYSLOT", key});
  if (!slot.ok()) return slot.error();
  return std::atoi(slot.value().c_str());
}

namespace {

template <typename Server, typename Start>
framework::Result<Server*> Shared(Start start) {
  // The static is initialized once, with concurrent first callers waiting for it, and each lambda
  // type below gets its own copy. Callers borrow the pointer; the static owns the object until the
  // program exits.
  static const framework::Result<std::unique_ptr<Server>> started = start();
  if (!started.ok()) return started.error();
  return started.value().get();
}

}  // namespace

framework::Result<RedisServer*> SharedRedisServer(const RedisServer::Options& options) {
  return Shared<RedisServer>([&] { return RedisServer::Start(options); });
}

framework::Result<RedisCluster*> SharedRedisCluster() {
  return Shared<RedisCluster>([] { return RedisCluster::Start(); });
}

}  // namespace testing_support
