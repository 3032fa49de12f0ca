#include "framework/http/client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

namespace framework::http {
namespace {

// libcurl's global set-up is not thread-safe, so it happens once, before the first exchange.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One handle per thread: curl_easy_reset() clears every option of the last exchange but keeps
// the handle's open connections for the next one.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (handle != nullptr) curl_easy_reset(handle.get());
  return handle.get();
}

struct Reading {
  std::string* body;
  size_t limit;
  bool too_large = false;
};

size_t KeepBody(char* data, size_t size, size_t count, void* out) {
  auto& reading = *static_cast<Reading*>(out);
  const size_t n = size * count;
  if (reading.body->size() + n > reading.limit) {
    reading.too_large = true;
    return 0;  // ends the exchange
  }
  reading.body->append(data, n);
  return n;
}

// The request body, handed to libcurl as it asks for it, so that the client knows whether any of
// it has gone out.
struct Upload {
  std::string_view body;
  size_t sent = 0;
};

size_t GiveBody(char* buffer, size_t size, size_t count, void* in) {
  auto& upload = *static_cast<Upload*>(in);
  const size_t n = std::min(size * count, upload.body.size() - upload.sent);
  std::memcpy(buffer, upload.body.data() + upload.sent, n);
  upload.sent += n;
  return n;
}

// libcurl asks to rewind when it wants to send the request again on a fresh connection, because a
// reused one closed before any reply. Once a byte of the body has gone, the peer may have acted on
// the request already: the exchange then fails instead of reaching the peer a second time.
int RewindBody(void* in, curl_off_t offset, int origin) {
  const auto& upload = *static_cast<const Upload*>(in);
  if (origin != SEEK_SET || offset != 0 || upload.sent > 0) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 500 Internal Server Error");
// redirects and interim answers each bring a new one.
size_t KeepReason(char* data, size_t size, size_t count, void* reason_out) {
  const std::string_view line(data, size * count);
  auto& reason = *static_cast<std::string*>(reason_out);
  if (line.rfind("HTTP/", 0) == 0) {
    const size_t code = line.find(' ');
    const size_t text = code == std::string_view::npos ? code : line.find(' ', code + 1);
    reason = text == std::string_view::npos ? "" : std::string(line.substr(text + 1));
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
  }
  return size * count;
}

bool HasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

// The reason a request must not go out as it is: a method that is no HTTP token, a URL of
// another scheme (libcurl would open files and other protocols), a header value that would end
// its line early.
Error Check(const Request& request) {
  if (!request.method.empty() && !IsHttpToken(request.method)) {
    return Error::New("invalid HTTP method \"" + request.method + "\"");
  }
  if (!HasScheme(request.url, "http://") && !HasScheme(request.url, "https://")) {
    return Error::New("invalid URL \"" + UrlForLog(request.url) +
                      "\": only http and https are served");
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsHttpToken(name)) return Error::New("invalid header name \"" + name + "\"");
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::New("invalid value for header " + name + ": it holds a line break or NUL");
    }
  }
  return {};
}

// "Name;" is how an empty header is sent rather than dropped. Peers see only the headers given:
// libcurl would otherwise add a form content type to bodies, and "Expect: 100-continue" to larger
// ones, waiting for a go-ahead peers do not send.
std::unique_ptr<curl_slist, ListDeleter> HeaderList(const Request& request) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown != nullptr) {
      list.release();
      list.reset(grown);
    }
  };
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    add(value.empty() ? name + ";" : name + ": " + value);
    has_type = has_type || strcasecmp(name.c_str(), "Content-Type") == 0;
  }
  if (!has_type) add("Content-Type:");
  add("Expect:");
  return list;
}

}  // namespace

std::string UrlForLog(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t host_start = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", host_start);
  const std::string_view authority = url.substr(host_start, authority_end - host_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host_start)) + std::string(url.substr(host_start + at + 1));
}

bool IsHttpToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

Result<Reply> Send(const Request& request) {
  if (Error refused = Check(request)) return refused;
  InitCurl();
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string where = method + " " + UrlForLog(request.url) + ": ";
  CURL* curl = ThreadHandle();
  if (curl == nullptr) return Error::New(where + "cannot make an HTTP exchange");

  Reply reply;
  Reading reading{&reply.body, request.max_reply_body};
  Upload upload{request.body};
  char transport_error[CURL_ERROR_SIZE] = {};
  const auto headers = HeaderList(request);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, GiveBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, RewindBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // libcurl sends a request that has no body again by itself when a reused connection closes
  // before the reply, with nothing to rewind that could refuse it: such a request takes a fresh
  // connection.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, request.body.empty() ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transport_error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, KeepReason);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.reason);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reading);
  const CURLcode result = curl_easy_perform(curl);
  // The handle outlives this call; it must not keep pointers into it.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, nullptr);

  if (reading.too_large) {
    return Error::New(where + "the reply body is larger than " +
                      std::to_string(request.max_reply_body) + " bytes");
  }
  if (result == CURLE_SEND_FAIL_REWIND) {
    return Error::New(where +
                      "the connection closed before a reply came; the request is not sent again");
  }
  if (result != CURLE_OK) {
    return Error::New(where +
                      (transport_error[0] != '\0' ? transport_error : curl_easy_strerror(result)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace framework::http
