// A private etcd server for the tests of one binary, started from Debian's etcd-server, and
// etcdctl (etcd-client) to look into it.
//
// Start() makes a temp directory for the data and the server's log, starts etcd with its client
// and peer URLs on free loopback ports (again on fresh ports when another process takes one
// first), and waits (bounded) until it listens and reports itself healthy. With TLS options the
// client URL is https and every client must show a certificate signed by the given CA. The
// destructor stops the server and removes the directory.
//
// Start a server once per test binary (a suite's SetUpTestSuite) and give each test its own key
// prefix: a start costs about a second.
// Thread-safety: after Start, the accessors and Ctl may be used from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/core/error.h"
#include "testing/files.h"
#include "testing/process.h"

namespace testing_support {

class EtcdServer {
 public:
  struct Options {
    // All three set: the client URL takes TLS with this server certificate and key, and trusts
    // client certificates signed by `ca_file` only.
    std::string cert_file;
    std::string key_file;
    std::string ca_file;
    // The client certificate and key that etcdctl shows to a TLS server.
    std::string ctl_cert_file;
    std::string ctl_key_file;
    // Above 0: how long an unused authentication token stays valid.
    int auth_token_ttl_seconds = 0;
  };

  static framework::Result<std::unique_ptr<EtcdServer>> Start(const Options& options);
  static framework::Result<std::unique_ptr<EtcdServer>> Start() { return Start(Options{}); }
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // "127.0.0.1:PORT", the client address without scheme.
  const std::string& Endpoint() const { return endpoint_; }
  // The client URL as etcd advertises it, with its scheme.
  const std::string& ClientUrl() const { return client_url_; }
  int Port() const { return port_; }

  // Runs etcdctl against the server with `args`, as the root user once EnableAuth has run and
  // with the options' client certificate when the server takes TLS. Gives its standard output,
  // or an error with what it wrote.
  framework::Result<std::string> Ctl(const std::vector<std::string>& args) const;
  // The value under `key`; empty when there is none.
  framework::Result<std::string> Get(const std::string& key) const;
  // The keys under `prefix`, one per line.
  framework::Result<std::string> Keys(const std::string& prefix) const;

  // Ends the server at once (SIGKILL); its connections drop, its data directory stays. Returns
  // once the process is gone.
  void Kill();
  // Starts the server again on the same ports and data directory, so with the keys and leases it
  // had (etcd gives restored leases their full time again), and waits (bounded) until it reports
  // itself healthy. REQUIRES: Kill has run. Fails when it cannot start there, e.g. another
  // process took a port meanwhile.
  framework::Error Restart();

  // Adds the user root with `password` and turns authentication on.
  // REQUIRES: no other thread uses the server meanwhile.
  framework::Error EnableAuth(const std::string& password);

 private:
  EtcdServer() = default;
  framework::Error StartServer();
  PortAttempt LaunchOn(int port, int peer_port);

  Options options_;
  TempDir dir_{"etcd"};  // outlives the server, which is stopped first
  std::string endpoint_;
  std::string client_url_;
  std::string root_password_;
  int port_ = 0;
  int peer_port_ = 0;
  std::unique_ptr<Process> server_;
};

}  // namespace testing_support
