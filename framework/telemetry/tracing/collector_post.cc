#include "framework/telemetry/tracing/collector_post.h"

#include <fmt/format.h>

#include "framework/http/client.h"

namespace framework::telemetry {

Error PostToCollector(const std::string& url,
                      std::vector<std::pair<std::string, std::string>> headers, std::string body,
                      std::chrono::milliseconds time_limit) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.time_limit = time_limit;
  request.max_reply_body = size_t{1} << 20;  // collectors answer briefly; the body is not read
  Result<http::Reply> reply = http::Send(request);
  if (!reply.ok()) return reply.error();
  if (reply.value().status < 200 || reply.value().status > 299) {
    return Error::New(fmt::format("traces export to {}: status {} {}", url, reply.value().status,
                                  reply.value().reason));
  }
  return {};
}

}  // namespace framework::telemetry
