/*
 * Runs a small HTTP/1.1 server on loopback with one accepting thread and one thread per
 * connection. Accept registers each connection and starts Serve on it; Serve cuts requests out of
 * the byte stream, records them, asks the current responder for an Answer and sends it. The mutex
 * mu_ guards the recorded requests, the responder, the connection list and the stop flag, and
 * arrived_ wakes both waiting tests and delayed answers. Sockets stay open until the destructor
 * has joined the threads that use them.
 */
#include "testing/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "testing/send_all.h"

namespace testing_support {
namespace {

std::string Lower(std::string text) {
  // tolower is undefined for negative values, so the characters pass through unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Parses the head of a request; false when it is not a request line followed by header lines.
bool ParseHead(const std::string& head, HttpPeer::Received& received) {
  // The head arrives without its closing blank line, so a request with no headers has no line
  // break and the whole head is the request line. For "GET /a HTTP/1.1" the blanks are at 3 and 6,
  // which gives the path 2 characters from index 4.
  size_t end = head.find("\r\n");
  const std::string line = head.substr(0, end);
  const size_t space = line.find(' ');
  const size_t second = space == std::string::npos ? space : line.find(' ', space + 1);
  if (second == std::string::npos) return false;
  received.head = head;
  received.method = line.substr(0, space);
  received.path = line.substr(space + 1, second - space - 1);
  // The last header line has no line break after it: end becomes npos, substr then runs to the end
  // of the head, and the loop stops.
  while (end != std::string::npos && end + 2 < head.size()) {
    const size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string header = head.substr(start, end - start);
    const size_t colon = header.find(':');
    if (colon == std::string::npos) return false;
    received.headers.emplace(Lower(header.substr(0, colon)), Trim(header.substr(colon + 1)));
  }
  return true;
}

}  // namespace

HttpPeer::HttpPeer(int port) {
  responder_ = [](const Received&) { return Answer{200, "{}"}; };
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  // getsockname reads back the port the kernel chose when the requested one was 0.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener_);
    listener_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
  // Started last, once the listener and port are set. After a failed bind there is no thread,
  // hence the joinable check in the destructor.
  acceptor_ = std::thread([this] { Accept(); });
}

HttpPeer::~HttpPeer() {
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Shutdown wakes a Serve blocked in recv but keeps the descriptor reserved, so its number
    // cannot be reused while that thread still holds it.
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With the acceptor joined no thread can be added any more. The joins happen outside the lock
    // because Serve takes mu_ itself.
    servers.swap(servers_);
  }
  arrived_.notify_all();  // ends the delays of answers still waiting
  for (std::thread& server : servers) server.join();
  for (int fd : connections_) close(fd);
  if (listener_ >= 0) close(listener_);
}

void HttpPeer::Accept() {
  for (;;) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    // A connection accepted after the destructor went through connections_ would not be shut down,
    // and joining its thread could block forever.
    if (stopping_) {
      close(connection);
      return;
    }
    connections_.push_back(connection);
    servers_.emplace_back([this, connection] { Serve(connection); });
  }
}

void HttpPeer::Serve(int connection) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getpeername(connection, reinterpret_cast<sockaddr*>(&address), &length);
  // Lives across requests: bytes read beyond one request are the start of the next on the same
  // connection.
  std::string buffer;
  char chunk[16384];
  for (;;) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) return;  // the destructor closes the connection
      buffer.append(chunk, static_cast<size_t>(n));
    }
    Received received;
    if (!ParseHead(buffer.substr(0, head_end), received)) return;
    received.remote_port = ntohs(address.sin_port);
    auto length_header = received.headers.find("content-length");
    size_t body_length = 0;
    if (length_header != received.headers.end()) {
      const std::string& digits = length_header->second;
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return;
      body_length = std::stoul(digits);
    }
    // The 4 is the blank line's "\r\n\r\n". With head_end 50 and a body of 10, the request is
    // complete at 64 bytes.
    while (buffer.size() < head_end + 4 + body_length) {
      const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    received.body = buffer.substr(head_end + 4, body_length);
    buffer.erase(0, head_end + 4 + body_length);

    Responder responder;
    {
      // Recorded before it is answered, so a client that has its reply can count on the request
      // being in Requests(). The responder is copied and called without the lock, so it may itself
      // call methods that take mu_.
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(received);
      responder = responder_;
    }
    arrived_.notify_all();
    const Answer answer = responder(received);
    if (answer.delay.count() > 0) {
      std::unique_lock<std::mutex> lock(mu_);
      // arrived_ is also notified for each new request; the predicate keeps those wake-ups from
      // cutting the delay short.
      arrived_.wait_for(lock, answer.delay, [this] { return stopping_; });
    }
    if (answer.hang_up || !answer.raw.empty()) {
      SendAll(connection, answer.raw);
      shutdown(connection, SHUT_RDWR);  // the destructor closes it
      return;
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason +
                              "\r\nContent-Type: " + answer.content_type +
                              "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                              "\r\n\r\n" + answer.body;
    if (!SendAll(connection, reply)) return;
  }
}

std::string HttpPeer::Header(const Received& received, const std::string& name) {
  auto it = received.headers.find(Lower(name));
  return it == received.headers.end() ? "<absent>" : it->second;
}

std::string HttpPeer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpPeer::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mu_);
  responder_ = std::move(responder);
}

void HttpPeer::SetAnswer(Answer answer) {
  SetResponder([answer](const Received&) { return answer; });
}

std::vector<HttpPeer::Received> HttpPeer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<HttpPeer::Received> HttpPeer::WaitForRequests(size_t count,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once when enough requests are already there. The result can hold more than count,
  // or fewer after a timeout.
  arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  return received_;
}

}  // namespace testing_support
