/*
 * Carries out the operations that talk to the remote log service over HTTP. Each one builds a
 * request, sends it through Exchange and turns the parsed JSON into its own response or error with
 * the helpers of remotewire.h. Add, update and lookup take address, method and headers from the
 * configuration and report to the call's logger; the submit uses fixed ones and reports to
 * standard output. The Bulkhead passed in limits how many exchanges run at once, across all
 * operations that share it.
 */
#include "cmd/action/rpc/internal/logic/remotelog.h"

#include <unistd.h>

#include <grpcpp/support/status.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "cmd/action/rpc/internal/logic/remotewire.h"
#include "framework/core/write_all.h"
#include "framework/http/client.h"

namespace logic {
namespace {

using nlohmann::json;
using Report = std::function<void(const framework::Error&)>;

constexpr const char* kParamsPrefix = "请求接口的参数为：";
constexpr const char* kUpdateReplyPrefix = "请求返回的结果为111：";

// One exchange up to the parsed reply. Failures before a reply is in hand go to `report`.
framework::Result<json> Exchange(framework::resilience::Bulkhead& exchanges,
                                 const framework::http::Request& request, const Report& report) {
  // TryEnter does not wait: if Max() is 256 and 256 exchanges are running, the next caller gets
  // RESOURCE_EXHAUSTED and nothing is sent. The slot lives until Exchange returns, so it covers
  // both the send and the parse.
  std::optional<framework::resilience::Bulkhead::Slot> slot = exchanges.TryEnter();
  if (!slot) {
    framework::Error busy =
        framework::Error::WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                   "remote log service: all " + std::to_string(exchanges.Max()) +
                                       " exchanges are in progress");
    report(busy);
    return busy;
  }
  framework::Result<framework::http::Reply> reply = framework::http::Send(request);
  if (!reply.ok()) {
    report(reply.error());
    return reply.error();
  }
  // An error from parsing goes back to the caller without passing through report.
  return ParseReplyObject(reply.value().body);
}

// The lookup is built here too, so it goes out with PostMethod and a body, not with GetMethod.
framework::http::Request Configured(const config::ThirdPartServerInfoConf& remote,
                                    const std::string& url, std::string body) {
  framework::http::Request request;
  request.method = remote.PostMethod;
  request.url = url;
  request.headers = {{"X-Source-Ip", remote.XSourceIp}, {"Content-Type", remote.ContentType}};
  request.body = std::move(body);
  return request;
}

Report ToLog(framework::logging::ContextLogger& logger) {
  // Holds the logger by reference, so the report must not outlive it; Exchange uses it during the
  // call and does not keep it.
  return [&logger](const framework::Error& error) { logger.Error(error.Text()); };
}

// An add or an update: the caller's `data` text as it is, logged before it goes.
framework::Result<json> PostData(const config::ThirdPartServerInfoConf& remote,
                                 framework::resilience::Bulkhead& exchanges, const std::string& url,
                                 const std::string& data,
                                 framework::logging::ContextLogger& logger) {
  // Logged before Exchange, so the text is on record even when no slot is free or the send fails.
  logger.Info(kParamsPrefix + data);
  return Exchange(exchanges, Configured(remote, url, data), ToLog(logger));
}

void WriteLine(std::string line) {
  // Joined to the text first, so that line and newline go out in one WriteAll call.
  line += '\n';
  // Standard output is the submit's only record; a failure to write it changes nothing.
  (void)framework::WriteAll(STDOUT_FILENO, line, "standard output");
}

}  // namespace

framework::Result<action::AddActionLogResponse> InsertLog(
    const config::ThirdPartServerInfoConf& remote, framework::resilience::Bulkhead& exchanges,
    framework::logging::ContextLogger& logger, const action::AddActionLogRequest& in) {
  framework::Result<json> reply = PostData(remote, exchanges, remote.AddUrl, in.data(), logger);
  if (!reply.ok()) return reply.error();
  // A parsed reply is not yet a success: AddReply works out the response or the error from its
  // contents.
  return AddReply(reply.value());
}

framework::Result<action::UpdateActionLogResponse> UpdateLog(
    const config::ThirdPartServerInfoConf& remote, framework::resilience::Bulkhead& exchanges,
    framework::logging::ContextLogger& logger, const action::UpdateActionLogRequest& in) {
  framework::Result<json> reply = PostData(remote, exchanges, remote.UpdateUrl, in.data(), logger);
  if (!reply.ok()) return reply.error();
  auto code = reply.value().find("code");
  // Stands in as JSON null when the reply has no "code", so the log lines below need no separate
  // case.
  const json absent;
  const json& value = code == reply.value().end() ? absent : *code;
  // The value, its type and the bare prefix are logged before UpdateReply runs, so they appear
  // whatever it decides.
  logger.Info(kUpdateReplyPrefix + ValueText(value));
  logger.Info(kUpdateReplyPrefix + TypeName(value));
  logger.Info(kUpdateReplyPrefix);
  return UpdateReply(reply.value());
}

framework::Result<action::GetActionLogByIpResponse> QueryLogByIp(
    const config::ThirdPartServerInfoConf& remote, framework::resilience::Bulkhead& exchanges,
    framework::logging::ContextLogger& logger, const framework::CallContext& ctx,
    const action::GetActionLogByIpRequest& in) {
  framework::Result<json> reply = Exchange(
      exchanges,
      Configured(remote, remote.QueryUrl, QueryDocument(in.ip(), ctx.GetClock().WallNow())),
      ToLog(logger));
  if (!reply.ok()) return reply.error();
  // LookupData gives a pointer, not a copy, so reply has to stay in scope until LookupResponse has
  // read the data.
  framework::Result<const json*> data = LookupData(reply.value());
  if (!data.ok()) return data.error();
  framework::Result<action::GetActionLogByIpResponse> response = LookupResponse(*data.value());
  // An error in mapping the entries is logged here, while one from LookupData above is returned
  // without a log line.
  if (!response.ok()) logger.Error(response.error().Text());
  return response;
}

framework::Result<action::GetActionsByConditionsResponse> SubmitConditions(
    framework::resilience::Bulkhead& exchanges, const action::GetActionsByConditionsRequest& in) {
  framework::http::Request request;
  request.method = "POST";
  request.url = kSubmitUrl;
  request.headers = {{"X-Source-Ip", std::string(kSubmitSourceIp)},
                     {"Content-Type", "application/json"}};
  request.body = in.conditions();
  // There is no logger here: a missing slot or a failed send is written to standard output through
  // this report.
  framework::Result<json> reply =
      Exchange(exchanges, request, [](const framework::Error& error) { WriteLine(error.Text()); });
  if (!reply.ok()) return reply.error();
  // The reply's content goes to standard output alone; the caller receives an empty response.
  WriteLine(ValueText(reply.value()));
  return action::GetActionsByConditionsResponse();
}

}  // namespace logic
