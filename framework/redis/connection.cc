/*
 * Opens a socket to a Redis server and runs batches of commands over it, plain or through TLS.
 * Open() dials, shakes hands and then logs in through Exchange(), which encodes a batch into out_,
 * writes it and reads one reply per command from reader_. The socket is non-blocking: each step
 * tries its call first and goes to Await() only when the call would block, then tries again.
 * wakeup_ must be armed for the current context before such a wait, which Open() and Exchange()
 * both do. A failure while writing or reading a batch sets broken_, and later exchanges are
 * refused.
 */
#include "framework/redis/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "framework/core/socket_wait.h"

namespace framework::redis {
namespace {

using SteadyClock = std::chrono::steady_clock;

// This is the GNU strerror_r: it returns the text and may leave the buffer untouched, so the
// return value is what counts.
std::string SystemText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& address,
                                                     const ConnectionOptions& options,
                                                     const CallContext& ctx) {
  auto where = SplitAddress(address);
  if (!where.ok()) return where.error();
  // Owned from here on, so each early return below runs the destructor, which releases the socket
  // and the TLS session made so far.
  std::unique_ptr<Connection> conn(new Connection(address, options));
  auto wakeup = ContextWakeup::New();
  if (!wakeup.ok()) return Error::Wrap(wakeup.error(), "redis: " + wakeup.error().Text());
  conn->wakeup_ = std::move(wakeup).value();
  // Armed before dialling, so that a cancellation also wakes the waits in Dial() and Handshake().
  DoneRegistration wake = conn->wakeup_->Arm(ctx);
  if (Error error = conn->Dial(where.value(), ctx)) return error;
  if (options.tls) {
    if (Error error = conn->Handshake(where.value().host, ctx)) return error;
  }
  // Exchange() clears and arms the same wakeup_ itself, so this registration ends first.
  wake.Reset();
  if (!options.password.empty()) {
    auto replies = conn->Exchange(ctx, {{"AUTH", options.password}});
    if (!replies.ok()) return replies.error();
    // An ok result only means that an answer came. A refused password arrives as a normal reply of
    // type kError and has to be looked for here.
    const Reply& reply = replies.value().front();
    if (reply.type == Reply::Type::kError) {
      return Error::New("redis " + address + ": AUTH refused: " + reply.text);
    }
  }
  return conn;
}

// The session is freed before the socket it runs over is closed.
Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

// Tries the resolved addresses in turn and keeps the first that connects in fd_. When none does,
// the error of the last attempt is returned.
Error Connection::Dial(const HostPort& where, const CallContext& ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; service names are not looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found);
  if (resolved != 0) {
    return Error::New("redis: resolve " + where.host + ": " + gai_strerror(resolved));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  // One limit covers all addresses, so a first address that hangs can use up the time of the
  // others.
  const SteadyClock::time_point limit = SteadyClock::now() + options_.dial_timeout;
  Error last = Error::New("redis: connect to " + address_ + ": no address");
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    fd_ = socket(at->ai_family, at->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, at->ai_protocol);
    if (fd_ < 0) {
      last = Error::New("redis: connect to " + address_ + ": " + SystemText(errno));
      continue;
    }
    int failure = 0;
    if (connect(fd_, at->ai_addr, at->ai_addrlen) != 0) {
      failure = errno;
      if (failure == EINPROGRESS) {
        // A time limit or an ended context would stop the next address too, so this gives up the
        // whole dial. fd_ goes back to -1 because the destructor would otherwise close the same
        // number again.
        if (Error error = Await(Want::kWrite, limit, ctx, "connect")) {
          close(fd_);
          fd_ = -1;
          return error;
        }
        // Writable only means that the attempt has ended. SO_ERROR tells how: 0 when connected, or
        // for example ECONNREFUSED.
        socklen_t size = sizeof failure;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
      }
    }
    if (failure == 0) {
      // Sends small commands at once; Nagle's algorithm could hold one back until earlier data is
      // acknowledged.
      const int on = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return {};
    }
    last = Error::New("redis: connect to " + address_ + ": " + SystemText(failure));
    close(fd_);
    fd_ = -1;
  }
  return last;
}

Error Connection::Handshake(const std::string& host, const CallContext& ctx) {
  auto session = options_.tls->NewSession(fd_, host);
  if (!session.ok()) {
    return Error::New("redis: tls with " + address_ + ": " + session.error().Text());
  }
  // Stored before the handshake so that the destructor frees the session if the handshake fails.
  ssl_ = session.value();
  const SteadyClock::time_point limit = SteadyClock::now() + options_.dial_timeout;
  for (;;) {
    // SSL_get_error() also looks at the thread's error queue, so an entry left by an earlier call
    // could make a plain "try again" look like a failure. The TLS write and read below clear it
    // for the same reason.
    ERR_clear_error();
    const int done = SSL_connect(ssl_);
    if (done == 1) return {};
    const int why = SSL_get_error(ssl_, done);
    const Want want = TlsWant(why);
    if (want == Want::kNone) {
      const std::string fallback = why == SSL_ERROR_SYSCALL && errno != 0
                                       ? SystemText(errno)
                                       : "the server ended the handshake";
      return Error::New("redis: tls handshake with " + address_ + ": " + TlsErrorText(fallback));
    }
    if (Error error = Await(want, limit, ctx, "tls handshake")) return error;
  }
}

Result<std::vector<Reply>> Connection::Exchange(const CallContext& ctx,
                                                const std::vector<Command>& commands) {
  if (broken_) return Error::New("redis " + address_ + ": the connection is broken");
  // Clearing comes before arming: it drops a signal left by an earlier call, while the other order
  // could drop this context's own cancellation.
  wakeup_->Clear();
  DoneRegistration wake = wakeup_->Arm(ctx);
  out_.clear();
  for (const Command& command : commands) AppendCommand(out_, command);
  if (Error error = WriteAll(out_, ctx)) return Fail(error);
  // The read limit starts after the write and covers the whole batch: with the default of 3000 ms,
  // ten commands have 3 s for all ten replies together.
  const SteadyClock::time_point limit = SteadyClock::now() + options_.read_timeout;
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  // Replies carry no id and are matched to commands by position, so exactly as many are read as
  // were sent. An empty batch sends nothing and gives an empty list.
  for (size_t i = 0; i < commands.size(); ++i) {
    auto reply = ReadReply(ctx, limit);
    if (!reply.ok()) return Fail(reply.error());
    replies.push_back(std::move(reply).value());
  }
  return replies;
}

Error Connection::WriteAll(std::string_view bytes, const CallContext& ctx) {
  const SteadyClock::time_point limit = SteadyClock::now() + options_.write_timeout;
  while (!bytes.empty()) {
    // Checked on each round, because a socket that keeps taking bytes never reaches Await(), where
    // a cancellation would otherwise be noticed.
    if (ctx.Done()) return ctx.Err();
    Want want = Want::kNone;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // SSL_write() takes an int length, so longer data goes out in several rounds. After a "want"
      // result it must be called again with the same data, which holds because bytes only moves on
      // after a successful write.
      const int n =
          SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      // TLS may have to read before it can go on writing, so the wait follows what the session
      // asks for and not the direction of the call.
      want = TlsWant(SSL_get_error(ssl_, n));
      if (want == Want::kNone) {
        return Error::New("redis " + address_ + ": write: " + TlsErrorText(SystemText(errno)));
      }
    } else {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
      // which ends the process by default; with it the call fails with EPIPE.
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error::New("redis " + address_ + ": write: " + SystemText(errno));
      }
      want = Want::kWrite;
    }
    if (Error error = Await(want, limit, ctx, "write")) return error;
  }
  return {};
}

Result<Reply> Connection::ReadReply(const CallContext& ctx, SteadyClock::time_point limit) {
  char buffer[16384];
  for (;;) {
    // The reader is asked before the socket, because one read can bring several replies. If three
    // arrive together, the second and third are already in memory and waiting for the socket would
    // time out.
    auto next = reader_.Next();
    if (!next.ok()) return next.error();
    if (next.value()) return std::move(*next.value());
    if (ctx.Done()) return ctx.Err();
    Want want = Want::kNone;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // Reads are repeated until one would block, and only then polled for: bytes the session has
      // already taken off the socket do not make it readable again.
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        if (Error error = reader_.Feed(std::string_view(buffer, static_cast<size_t>(n)))) {
          return error;
        }
        continue;
      }
      const int why = SSL_get_error(ssl_, n);
      want = TlsWant(why);
      // An orderly TLS close and a bare end of the stream are both told as a closed connection.
      // This comes before the kNone test, which would catch them too.
      if (why == SSL_ERROR_ZERO_RETURN || (why == SSL_ERROR_SYSCALL && errno == 0)) {
        return Error::New("redis " + address_ + ": the server closed the connection");
      }
      if (want == Want::kNone) {
        return Error::New("redis " + address_ + ": read: " + TlsErrorText(SystemText(errno)));
      }
    } else {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (Error error = reader_.Feed(std::string_view(buffer, static_cast<size_t>(n)))) {
          return error;
        }
        continue;
      }
      // A result of 0 is the end of the stream and does not set errno, so it is tested before
      // errno is read.
      if (n == 0) return Error::New("redis " + address_ + ": the server closed the connection");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error::New("redis " + address_ + ": read: " + SystemText(errno));
      }
      want = Want::kRead;
    }
    if (Error error = Await(want, limit, ctx, "read")) return error;
  }
}

// Gives no error when the caller should try its call again. An ended context gives the context's
// own error, so callers can tell a cancellation from a time limit, whose text names the step in
// `what`.
Error Connection::Await(Want want, SteadyClock::time_point limit, const CallContext& ctx,
                        const char* what) {
  const short events = want == Want::kWrite ? POLLOUT : POLLIN;
  const SocketWait wait = AwaitSocket(fd_, events, limit, ctx, *wakeup_);
  if (wait == SocketWait::kReady) return {};
  if (wait == SocketWait::kEnded) return ctx.Err();
  if (wait == SocketWait::kTimedOut) {
    return Error::New("redis " + address_ + ": " + what + " timed out");
  }
  return Error::New(std::string("redis: poll: ") + SystemText(errno));
}

Connection::Want Connection::TlsWant(int why) {
  if (why == SSL_ERROR_WANT_READ) return Want::kRead;
  if (why == SSL_ERROR_WANT_WRITE) return Want::kWrite;
  return Want::kNone;
}

Error Connection::Fail(Error error) {
  broken_ = true;
  return error;
}

}  // namespace framework::redis
