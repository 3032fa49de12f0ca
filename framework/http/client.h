// HTTP exchanges of the service with its outside peers: the remote log service, the statistics
// report, trace collectors.
//
// Send() makes one request and reads the whole reply. The status code is given, never judged:
// what a reply means is the caller's business. Each exchange behaves as a fresh client, but the
// connections of a thread are kept open between its exchanges and reused when the same peer is
// asked again, so a busy caller does not pay a TCP handshake per request. A request reaches the
// peer at most once: when a reused connection closes before the reply, the exchange fails
// instead of sending the request again (a request without a body always takes a fresh
// connection, since nothing would tell whether it went out).
// Every exchange has a time limit for the whole of it and a bound on the reply body; neither can
// be switched off, so a peer that hangs or floods cannot hold a thread or memory for ever.
// Thread-safety: Send() may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/error.h"

namespace framework::http {

struct Request {
  // "GET", "POST", ... sent as given; empty means "GET".
  std::string method;
  std::string url;
  // Sent in this order after the client's own; a header with an empty value is sent empty.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent verbatim with its length as Content-Length; a GET with an empty body sends none.
  std::string body;
  std::chrono::milliseconds time_limit{30000};
  size_t max_reply_body = size_t{16} << 20;
};

struct Reply {
  long status = 0;
  std::string reason;  // the reason phrase of the final status line
  std::string body;
};

// The reply whatever its status; an error when no reply came within the time limit, the peer
// could not be reached, or the body is larger than the bound ("<METHOD> <url>: ...", the URL
// without its user and password). A request that must not go out is refused before any
// exchange, with the reason alone: a method that is no HTTP token ("invalid HTTP method ..."), a
// URL other than http or https ("invalid URL ..."), a header name that is no HTTP token ("invalid
// header name ...") or a header value with a line break or NUL ("invalid value for header ...").
Result<Reply> Send(const Request& request);

// `url` without the user and password it may carry ("http://user:pass@host/p" gives
// "http://host/p"), for errors and log lines.
std::string UrlForLog(std::string_view url);

// True for a non-empty text of HTTP token characters: what a method, a header name or a baggage
// key may be made of.
bool IsHttpToken(std::string_view text);

}  // namespace framework::http
