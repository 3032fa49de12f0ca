// KeyWatch: one etcd watch over the keys under a prefix, from a given revision on.
//
// Open() opens the watch stream on the endpoint in use (the next one when that one is
// unavailable), asks for the watch and waits for etcd to confirm it; Stop() cuts that wait short,
// so a watch that an unresponsive etcd never confirms can still be given up. Next() then gives the
// changes as etcd sends them, a batch at a time, each change with the revision that made it, so
// that a caller whose stream broke can watch again from the revision after the last it saw. A
// start revision that etcd has compacted away makes Open() or Next() fail with an error that
// Is(ErrWatchCompacted()): the caller must read the keys afresh. Any other end of the stream
// (etcd gone, Stop()) fails Next() with the stream's error.
// Thread-safety: Open() once, then Next(), from one thread at a time; Stop() from any thread, any
// number of times.
// The watch may outlive the client that opened it.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/error.h"
#include "framework/core/mutex.h"
#include "framework/registry/connection.h"

namespace framework::registry {

// The error underneath a watch whose start revision etcd no longer keeps.
const Error& ErrWatchCompacted();

// One change of a watched key.
struct KeyChange {
  bool deleted = false;
  std::string key;
  std::string value;  // empty for a deletion
  int64_t revision = 0;
};

// The end of the key range [prefix, end) that holds every key starting with `prefix`; "\0" (every
// key from `prefix` on) when no such end exists.
std::string PrefixEnd(const std::string& prefix);

class KeyWatch {
 public:
  explicit KeyWatch(std::shared_ptr<EtcdConnection> connection);
  ~KeyWatch();
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  // Starts the watch; fails when no endpoint takes the stream, etcd refuses the watch, or Stop()
  // came first.
  Error Open(const std::string& prefix, int64_t start_revision);
  // Blocks until etcd sends changes; fails when the stream ends.
  Result<std::vector<KeyChange>> Next();
  // Ends the stream; a Next() in progress or to come fails.
  void Stop();

 private:
  using Stream = grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>;

  // Asks for the watch on the endpoint of `context` and reads etcd's confirmation.
  grpc::Status Create(const std::shared_ptr<const EtcdEndpoint>& endpoint,
                      const std::shared_ptr<grpc::ClientContext>& context,
                      const etcdserverpb::WatchRequest& request, Error& refusal);
  // Ends the stream in use, if any, cancelling it while it is `open`; gives its status.
  grpc::Status Close(bool open = true);
  // Closes the stream and gives why it ended: etcd's cancellation (`cancelled`, when it sent
  // one), Stop(), or the status of the stream whose read failed.
  Error Ended(const etcdserverpb::WatchResponse* cancelled);

  const std::shared_ptr<EtcdConnection> connection_;
  Mutex mu_;
  bool stopped_ = false;                          // guarded by mu_
  std::shared_ptr<grpc::ClientContext> context_;  // guarded by mu_; the stream's
  std::unique_ptr<Stream> stream_;                // destroyed before its context
};

}  // namespace framework::registry
