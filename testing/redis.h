// Private Redis servers for the tests of one binary, started from Debian's redis-server: a
// single node (plain, with a password, or TLS with certificates made here by openssl) and a
// three-node cluster.
//
// A server listens on a free loopback port (again on a fresh port when another process takes the
// first before the server binds it), keeps nothing on disk but its temp directory, and is killed
// and its directory removed by the destructor. Starting a cluster costs a second or two: start
// one server or one cluster per test binary (SharedRedisServer, SharedRedisCluster) and give each
// test its own keys.
// Thread-safety: after Start, the accessors and Cli may be used from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/error.h"
#include "testing/process.h"

namespace testing_support {

class RedisServer {
 public:
  struct Options {
    std::string password;  // requirepass when non-empty
    bool tls = false;      // TLS only, with a certificate for 127.0.0.1 signed by CaFile()
    int cluster_port = 0;  // > 0: a cluster node whose bus listens there
  };

  static framework::Result<std::unique_ptr<RedisServer>> Start(const Options& options);
  static framework::Result<std::unique_ptr<RedisServer>> Start() { return Start(Options{}); }
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // With TLS: the CA certificate that signed the server's; empty otherwise.
  const std::string& CaFile() const { return ca_file_; }
  // The temp directory holding the server's files.
  const std::string& Directory() const { return dir_; }

  // Runs one command through redis-cli and gives its raw output (a reply per line, an error
  // reply as its text). Fails when redis-cli cannot reach the server.
  framework::Result<std::string> Cli(const std::vector<std::string>& command) const;
  // The command counters of INFO commandstats: calls of `command` (lower case) since the last
  // CONFIG RESETSTAT.
  framework::Result<long> CommandCalls(const std::string& command) const;

  // The server's process, for tests that stop it for a while (SIGSTOP, SIGCONT).
  pid_t Pid() const { return server_->Pid(); }
  // Ends the server at once (SIGKILL); its connections drop. Returns once the process is gone.
  void Kill();
  // Starts the server again with the same options on the same port, empty (it keeps nothing on
  // disk), and waits (bounded) until it listens. REQUIRES: Kill has run, and no cluster node.
  // Fails when it cannot start there, e.g. another process took the port meanwhile.
  framework::Error Restart();

 private:
  RedisServer() = default;
  framework::Error MakeCertificates();
  framework::Error Launch(const Options& options);
  PortAttempt LaunchOn(int port, const Options& options);

  std::string dir_;
  std::string ca_file_;
  std::string server_cert_;
  std::string server_key_;
  std::string password_;
  Options options_;
  int port_ = 0;
  std::unique_ptr<Process> server_;
};

// Three masters sharing the 16384 slots, no replicas.
class RedisCluster {
 public:
  static framework::Result<std::unique_ptr<RedisCluster>> Start();

  const std::vector<std::unique_ptr<RedisServer>>& Nodes() const { return nodes_; }
  // The node that serves `slot` now, by CLUSTER SLOTS; null when none does.
  const RedisServer* OwnerOf(int slot) const;
  // The slot of `key` as the cluster computes it (CLUSTER KEYSLOT).
  framework::Result<int> KeySlot(const std::string& key) const;

 private:
  RedisCluster() = default;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

// The test binary's one server and one cluster: started by the first call (a server with
// `options`, which later calls do not change), stopped when the binary ends. A start that failed
// gives the same error to every call.
framework::Result<RedisServer*> SharedRedisServer(const RedisServer::Options& options = {});
framework::Result<RedisCluster*> SharedRedisCluster();

}  // namespace testing_support
