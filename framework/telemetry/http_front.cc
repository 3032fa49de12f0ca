/*
 * Serves one request per connection with a single epoll thread and a pool of workers. Serve()
 * starts the workers and loops: AcceptAll() puts a connection on reading_, ReadFrom() gathers
 * bytes until the framing gives a verdict, then HandOver() queues the descriptor and request for
 * Work(), or Refuse() moves the connection to lingering_ until it is closed. The two lists belong
 * to the loop's thread and need no lock; ready_ crosses to the workers under mu_. A descriptor has
 * one owner at a time, and open_ counts it until that owner closes it.
 */
#include "framework/telemetry/http_front.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "framework/core/thread.h"
#include "framework/logging/logx.h"
#include "framework/telemetry/request_framing.h"

namespace framework::telemetry {
namespace logx = logging::logx;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kBacklog = 128;
constexpr size_t kReadChunk = 16 << 10;
// How long the listener rests when the process has no descriptor left for a new connection.
constexpr auto kListenerRest = std::chrono::milliseconds(100);

// Tags of the front's own descriptors in the event loop; connections carry their node.
char listener_tag;
char wake_tag;

// A status without a case gets the phrase for 503, so a new refusal status needs a case here.
std::string_view Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Service Unavailable";
  }
}

std::string RefusalText(int status, const std::string& text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, Reason(status), text.size(), text);
}

// Best effort: a refusal is short and the connection's send buffer empty.
void SendNow(int fd, const std::string& bytes) {
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Rounds up, so a wait does not end just before its deadline and spin: 0.3 ms gives 1, a deadline
// already past gives 0. The upper clamp keeps the cast within int.
int Millis(SteadyClock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text,
              sizeof text);
  }
  return text;
}

int PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

// One request read whole, then the connection it came on, for the library to answer: reads come
// from the request, writes go to the socket within the answer's time.
class WholeRequestStream final : public httplib::Stream {
 public:
  // Keeps a reference to `request`, which must outlive the stream.
  WholeRequestStream(int fd, const std::string& request, SteadyClock::time_point deadline)
      : fd_(fd), request_(request), deadline_(deadline) {}

  bool is_readable() const override { return read_ < request_.size(); }
  bool is_writable() const override { return WaitWritable(); }

  // Returns 0 once the request is used up, which the library takes as the end of the stream; it
  // does not touch the socket.
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_.size() - read_);
    std::memcpy(ptr, request_.data() + read_, n);
    read_ += n;
    return static_cast<ssize_t>(n);
  }

  // Sends all of `size` or returns -1. The socket is non-blocking, so a full send buffer leads to
  // a wait; the deadline is absolute and shared by all writes of the answer, so many small writes
  // get no extra time.
  ssize_t write(const char* ptr, size_t size) override {
    size_t written = 0;
    while (written < size) {
      // MSG_NOSIGNAL turns a write to a caller that has left into an error return; SIGPIPE would
      // by default end the process.
      const ssize_t n = send(fd_, ptr + written, size - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitWritable()) return -1;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(written);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool WaitWritable() const {
    pollfd wanted = {fd_, POLLOUT, 0};
    for (;;) {
      // The time left is worked out again on each pass, so interrupted polls do not extend the
      // deadline.
      const int count = poll(&wanted, 1, Millis(deadline_ - SteadyClock::now()));
      if (count < 0 && errno == EINTR) continue;
      return count > 0 && (wanted.revents & POLLOUT) != 0;
    }
  }

  void Address(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // On failure `ip` and `port` keep the values the caller gave them.
    if (name(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
    ip = AddressText(address);
    port = PortOf(address);
  }

  const int fd_;
  const std::string& request_;
  const SteadyClock::time_point deadline_;
  size_t read_ = 0;
};

}  // namespace

// A connection the front thread reads from, or lingers on after a refusal.
struct HttpFront::Connection {
  explicit Connection(RequestFraming::Limits limits) : framing(limits) {}

  int fd = -1;
  SteadyClock::time_point deadline;
  std::string buffer;
  RequestFraming framing;
  bool lingering = false;
  // The node's own position in its list. An epoll event carries just the node's address, and the
  // list operations need an iterator; it stays valid when the node is spliced into the other list.
  Connections::iterator self;
};

Result<std::unique_ptr<HttpFront>> HttpFront::Listen(const std::string& host, int64_t port,
                                                     Limits limits, Handler handler) {
  if (port < 0 || port > 65535) {
    return Error::New(std::strerror(EINVAL));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  errno = 0;
  if (getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), service.c_str(), &hints, &found) != 0) {
    return Error::New("no address to listen on");
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  int last_errno = 0;
  // Takes the first address that binds and listens. If none does, the error is that of the last
  // one tried.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    // SO_REUSEADDR and not SO_REUSEPORT: a second process on the port must fail to listen
    // instead of splitting the requests with the first.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kBacklog) != 0) {
      last_errno = errno;
      close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    // Asks for the bound address because with port 0 the system picks the port.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    return std::unique_ptr<HttpFront>(
        new HttpFront(fd, PortOf(bound), std::move(limits), std::move(handler)));
  }
  return Error::New(last_errno != 0 ? std::strerror(last_errno) : "no address to listen on");
}

HttpFront::HttpFront(int listener, int port, Limits limits, Handler handler)
    : listener_(listener), port_(port), limits_(std::move(limits)), handler_(std::move(handler)) {
  // A descriptor that cannot be created stays negative: Serve() logs that and returns, while
  // Stop() and the destructor skip it.
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// REQUIRES: Serve() has returned, as it uses these descriptors. Stop() does not wait for it;
// HttpEndpoint joins its serving thread before the front is destroyed.
HttpFront::~HttpFront() {
  Stop();
  close(listener_);
  if (epoll_ >= 0) close(epoll_);
  if (wake_ >= 0) close(wake_);
}

void HttpFront::Stop() {
  // Set before the wake-up is written, so the loop sees it on waking. The eventfd is not read back
  // and stays readable, so a Stop() that falls between the loop's check and epoll_wait() is not
  // lost.
  stopping_ = true;
  const uint64_t one = 1;
  if (wake_ >= 0) (void)write(wake_, &one, sizeof one);
}

void HttpFront::Serve() {
  if (epoll_ < 0 || wake_ < 0) {
    logx::Errorf("http endpoint on port %d: cannot watch its connections: %s", port_,
                 std::strerror(errno));
    return;
  }
  // Starts at least one worker even for a limit of 0. If a thread cannot be started, the front
  // runs with those it has; with none, the loop below is skipped.
  for (size_t i = 0; i < std::max<size_t>(limits_.workers, 1); ++i) {
    try {
      workers_.push_back(StartThread("http-worker", [this] { Work(); }));
    } catch (const std::system_error& e) {
      logx::Errorf("http endpoint on port %d: cannot start a worker: %s", port_, e.what());
      break;
    }
  }
  epoll_event listening{EPOLLIN, {.ptr = &listener_tag}};
  epoll_event waking{EPOLLIN, {.ptr = &wake_tag}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listening);
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &waking);
  epoll_event events[64];
  while (!stopping_ && !workers_.empty()) {
    // A zero time point means the listener is not paused. Once the rest is over it is watched
    // again, and pending connections are reported.
    if (listener_paused_until_ != SteadyClock::time_point{} &&
        SteadyClock::now() >= listener_paused_until_) {
      listener_paused_until_ = {};
      epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listening);
    }
    const int count = epoll_wait(epoll_, events, 64, NextTimeout());
    for (int i = 0; i < count; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listener_tag) {
        AcceptAll();
      } else if (tag != &wake_tag) {
        Connection& connection = *static_cast<Connection*>(tag);
        if (connection.lingering) {
          Linger(connection.self);
        } else {
          ReadFrom(connection.self);
        }
      }
    }
    // Runs after the batch, not within it: expiry can free connections that later events of the
    // same batch still point to.
    ExpireDue();
  }
  while (!reading_.empty()) Close(reading_.begin());
  while (!lingering_.empty()) Close(lingering_.begin());
  {
    // Changed under the lock so that a worker between testing its condition and going to sleep
    // cannot miss the notification.
    std::lock_guard<Mutex> lock(mu_);
    workers_stopping_ = true;
  }
  ready_cv_.notify_all();
  // Workers leave only when the queue is empty, so requests already queued are still answered
  // before this returns.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  for (const Ready& left : ready_) close(left.fd);
  ready_.clear();
}

void HttpFront::AcceptAll() {
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays in the backlog; looking again at once would spin.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
        // NextTimeout() takes this time into account, so the loop wakes to watch the listener
        // again even if no connection is active.
        listener_paused_until_ = SteadyClock::now() + kListenerRest;
      }
      return;
    }
    // Counts connections being read, lingering, queued and being answered. With a limit of 256 the
    // 257th is refused. Only this thread raises the count, so it cannot pass the limit between
    // this test and the increment.
    if (open_.load() >= limits_.max_connections) {
      SendNow(fd, RefusalText(503, fmt::format("too many connections: this endpoint serves at "
                                               "most {} at once\n",
                                               limits_.max_connections)));
      close(fd);
      continue;
    }
    open_.fetch_add(1);
    // Appending keeps the list in deadline order, because request_time is the same for all. Nodes
    // of a std::list do not move, which the address given to epoll below relies on.
    auto it = reading_.emplace(
        reading_.end(), RequestFraming::Limits{limits_.max_head_bytes, limits_.max_body_bytes});
    it->fd = fd;
    // Counted from the accept and not renewed when bytes arrive, so a caller that trickles its
    // request gains no time.
    it->deadline = SteadyClock::now() + limits_.request_time;
    it->self = it;
    epoll_event wanted{EPOLLIN, {.ptr = &*it}};
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &wanted) != 0) Close(it);
  }
}

void HttpFront::ReadFrom(Connections::iterator connection) {
  Connection& c = *connection;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      c.buffer.append(chunk, static_cast<size_t>(n));
      // Enough for any refusal below; the rest stays unread.
      if (c.buffer.size() > c.framing.ReadCap()) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return Close(connection);  // the caller left, or the connection failed
  }

  // The scan is given all bytes gathered so far. On kMore the connection stays watched and the
  // next event continues it. HandOver() frees the node, so `c` must not be used after it.
  switch (c.framing.Scan(c.buffer)) {
    case RequestFraming::Verdict::kMore:
      return;
    case RequestFraming::Verdict::kRefused:
      return Refuse(connection, c.framing.RefusalStatus(), c.framing.RefusalText());
    case RequestFraming::Verdict::kWhole:
      break;
  }
  c.buffer.resize(c.framing.RequestEnd());  // bytes after it would be a next request, not served
  HandOver(connection);
}

// Reads and discards what the caller still sends, until it closes or the connection fails;
// otherwise ExpireDue() ends the linger.
void HttpFront::Linger(Connections::iterator connection) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = recv(connection->fd, chunk, sizeof chunk, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    return Close(connection);
  }
}

void HttpFront::Refuse(Connections::iterator connection, int status, const std::string& text) {
  SendNow(connection->fd, RefusalText(status, text));
  // Reading on for a moment keeps the rest of the request from resetting the connection before
  // the caller has read the answer.
  ::shutdown(connection->fd, SHUT_WR);
  // Has to change together with the splice below: Close() picks the list to erase from by this
  // flag.
  connection->lingering = true;
  connection->buffer.clear();
  connection->buffer.shrink_to_fit();
  connection->deadline = SteadyClock::now() + limits_.linger;
  // Splicing moves the node without copying it, so the address epoll holds and `self` stay valid.
  // Appending keeps this list in deadline order as well.
  lingering_.splice(lingering_.end(), reading_, connection);
}

void HttpFront::HandOver(Connections::iterator connection) {
  // Comes before the erase: the descriptor stays open, and an event for it would otherwise lead to
  // the freed node.
  epoll_ctl(epoll_, EPOLL_CTL_DEL, connection->fd, nullptr);
  Ready ready{connection->fd, std::move(connection->buffer)};
  reading_.erase(connection);
  bool queued = false;
  {
    std::lock_guard<Mutex> lock(mu_);
    // Bounds only the requests no worker has taken yet: with 64 waiting and 8 workers busy, 72
    // whole requests are in hand and the next is refused.
    if (ready_.size() < limits_.max_waiting) {
      // Moved from only when there is room; otherwise `ready` still holds the descriptor for the
      // refusal below.
      ready_.push_back(std::move(ready));
      queued = true;
    }
  }
  if (queued) {
    ready_cv_.notify_one();
    return;
  }
  SendNow(ready.fd, RefusalText(503, fmt::format("the endpoint is busy: {} requests wait for a "
                                                 "worker\n",
                                                 limits_.max_waiting)));
  // The list node is already gone, so Close() cannot be used; the descriptor and the count are
  // settled here.
  close(ready.fd);
  open_.fetch_sub(1);
}

void HttpFront::ExpireDue() {
  const auto now = SteadyClock::now();
  // The earliest deadline is at the front, so the loop stops at the first connection not yet due.
  // Refuse() takes the front one off the list, which moves the loop on.
  while (!reading_.empty() && reading_.front().deadline <= now) {
    Refuse(reading_.begin(), 408,
           fmt::format("the request did not arrive within {} ms\n", limits_.request_time.count()));
  }
  while (!lingering_.empty() && lingering_.front().deadline <= now) Close(lingering_.begin());
}

// Milliseconds until the nearest deadline, or -1 to wait without limit when there is none. With a
// request due in 3000 ms and a linger ending in 400 ms it gives 400.
int HttpFront::NextTimeout() const {
  SteadyClock::time_point next = SteadyClock::time_point::max();
  if (!reading_.empty()) next = reading_.front().deadline;
  if (!lingering_.empty()) next = std::min(next, lingering_.front().deadline);
  if (listener_paused_until_ != SteadyClock::time_point{}) {
    next = std::min(next, listener_paused_until_);
  }
  if (next == SteadyClock::time_point::max()) return -1;
  return Millis(next - SteadyClock::now());
}

// Frees the node, so the iterator and references to the connection are invalid afterwards.
void HttpFront::Close(Connections::iterator connection) {
  close(connection->fd);  // also leaves the event loop
  (connection->lingering ? lingering_ : reading_).erase(connection);
  open_.fetch_sub(1);
}

void HttpFront::Work() {
  for (;;) {
    Ready ready;
    {
      auto lock = mu_.Lock();
      mu_.Wait(ready_cv_, lock, [this] { return workers_stopping_ || !ready_.empty(); });
      // Empty after the wait means the front is stopping; while requests remain, the worker keeps
      // taking them.
      if (ready_.empty()) return;
      ready = std::move(ready_.front());
      ready_.pop_front();
    }
    // The answer's time starts when a worker takes the request, so waiting in the queue does not
    // use it up.
    WholeRequestStream stream(ready.fd, ready.request, SteadyClock::now() + limits_.answer_time);
    try {
      // An exception that left this thread's function would end the process; caught here, it costs
      // one answer, and the connection is still closed and counted off below.
      handler_(stream);
    } catch (const std::exception& e) {
      logx::ErrorStack("http endpoint on port ", port_, ": ", e.what());
    }
    // Closed before the count drops, so open_ does not fall below the number of descriptors in
    // use.
    close(ready.fd);
    open_.fetch_sub(1);
  }
}

}  // namespace framework::telemetry
