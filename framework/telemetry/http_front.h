// HttpFront: the connection side of one of the service's HTTP endpoints.
//
// One thread accepts the connections and reads each one's request, head and body, without
// blocking on any of them; only a request that has arrived whole goes to one of the workers. A
// connection that is slow, or idle, therefore holds no worker, and the workers stay free for the
// probes and scrapes that operators rely on. Each connection carries one request and is closed
// after its answer.
//
// Every edge is bounded (Limits), and a bound that is reached is answered at once, in plain text:
// more connections than `max_connections` (503), a request whose head and body have not arrived
// `request_time` after its connection was accepted (408), a head larger than `max_head_bytes`
// (431), a body larger than `max_body_bytes` by its Content-Length or, chunked, as it arrives
// (413, before the body is read; RequestFraming tells where a request ends and what it is
// refused), more whole requests waiting than `max_waiting` (503). The
// connection is then closed after a short linger that lets the caller read the answer.
// Lifetime: Listen() opens the socket; Serve() runs the front on the calling thread until Stop().
// Thread-safety: Stop() from any thread, any number of times; the handler runs on the workers.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/error.h"
#include "framework/core/mutex.h"

namespace framework::telemetry {

class HttpFront {
 public:
  struct Limits {
    size_t max_connections = 256;
    std::chrono::milliseconds request_time{5000};
    size_t max_head_bytes = size_t{16} << 10;
    size_t max_body_bytes = size_t{64} << 10;
    size_t workers = 8;
    size_t max_waiting = 64;
    std::chrono::milliseconds answer_time{5000};  // for writing one answer
    std::chrono::milliseconds linger{1000};       // after a refusal
  };
  // Answers the one request that `stream` holds whole; writes go to the connection.
  using Handler = std::function<void(httplib::Stream& stream)>;

  // Listens on host:port (an empty host: every interface; port 0: a free one). The error names
  // the reason: the system's ("Address already in use"), or "no address to listen on".
  static Result<std::unique_ptr<HttpFront>> Listen(const std::string& host, int64_t port,
                                                   Limits limits, Handler handler);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  int Port() const { return port_; }
  // Accepts and reads until Stop(); then closes every connection and waits for the workers.
  void Serve();
  void Stop();

 private:
  struct Connection;
  using Connections = std::list<Connection>;
  struct Ready {
    int fd = -1;
    std::string request;
  };

  HttpFront(int listener, int port, Limits limits, Handler handler);
  void AcceptAll();
  void ReadFrom(Connections::iterator connection);
  void Linger(Connections::iterator connection);
  // Writes a refusal and lingers; the connection stays counted until it is closed.
  void Refuse(Connections::iterator connection, int status, const std::string& text);
  void HandOver(Connections::iterator connection);
  void ExpireDue();
  int NextTimeout() const;
  void Close(Connections::iterator connection);
  void Work();

  const int listener_;
  const int port_;
  const Limits limits_;
  const Handler handler_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};  // connections accepted and not yet closed
  // The front thread's own: connections reading their request, and refused ones lingering, each
  // list in the order of its deadlines.
  Connections reading_;
  Connections lingering_;
  std::chrono::steady_clock::time_point listener_paused_until_{};

  Mutex mu_;
  std::condition_variable ready_cv_;
  std::deque<Ready> ready_;        // guarded by mu_
  bool workers_stopping_ = false;  // guarded by mu_
  std::vector<std::thread> workers_;
};

}  // namespace framework::telemetry
