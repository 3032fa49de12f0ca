// An HTTP peer for tests: a server on loopback that records every request it gets and answers
// each with what the test chose. It plays the outside services the process talks to (the remote
// log service, trace collectors, the statistics report).
//
// It speaks plain HTTP/1.1 with Content-Length bodies over its own sockets, so what a test sees is
// exactly what was sent: header lines in order, empty values included.
// Thread-safety: every method may be called from any thread, also while requests arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class HttpPeer {
 public:
  struct Received {
    std::string method;
    std::string path;  // with the query, as sent
    std::string head;  // the request line and header lines, as sent
    // Header names in lower case, values without surrounding blanks.
    std::multimap<std::string, std::string> headers;
    std::string body;
    int remote_port = 0;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::string reason = "OK";
    std::chrono::milliseconds delay{0};  // before answering
    bool hang_up = false;                // close the connection instead of answering
    // When set, sent as it is in place of a reply (bytes that are not HTTP, a reply cut short),
    // and the connection is then closed.
    std::string raw{};
  };
  using Responder = std::function<Answer(const Received&)>;

  // Listens on 127.0.0.1: on `port`, or on a free port when it is 0. Port() is 0 when it could
  // not bind.
  explicit HttpPeer(int port = 0);
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int Port() const { return port_; }
  // The value of header `name` (any case) of a request; "<absent>" when it has none.
  static std::string Header(const Received& received, const std::string& name);
  // "http://127.0.0.1:<port>"
  std::string Url() const;
  // Every later request is answered by `responder` (by default: 200 with an empty object).
  void SetResponder(Responder responder);
  void SetAnswer(Answer answer);

  std::vector<Received> Requests() const;
  // Waits until at least `count` requests have arrived or `timeout` passes; gives what arrived.
  std::vector<Received> WaitForRequests(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void Accept();
  void Serve(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> servers_;
  std::condition_variable arrived_;
  std::vector<Received> received_;
  Responder responder_;
};

}  // namespace testing_support
