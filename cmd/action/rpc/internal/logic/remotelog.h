// The exchanges with the remote log service: an add, an update and a lookup by address sent to
// the configured endpoints, and the conditions submit sent to a fixed one.
//
// Each exchange is one HTTP request and one reply read whole; the status code is never looked at,
// the body is what counts (remotewire.h maps it). The call's deadline and cancellation do not
// reach an exchange: each runs to its end under the HTTP client's own limits, 30 s for the whole
// exchange and 16 MiB for the reply body, so a hanging or flooding peer fails the call instead of
// holding its thread. Failures to build, send or read are written through `logger` at error
// level (the conditions submit writes them to standard output instead); a reply that is not JSON
// fails without a line. At most `exchanges.Max()` exchanges run at once (MaxExchanges): one more
// fails at once with ResourceExhausted "remote log service: all N exchanges are in progress",
// so that a hanging remote service holds a bounded number of threads.
// Thread-safety: any number of calls may run exchanges at once.
#pragma once

#include <string_view>

#include "api/proto/action.pb.h"
#include "cmd/action/rpc/internal/config/config.h"
#include "framework/core/call_context.h"
#include "framework/core/error.h"
#include "framework/logging/context_logger.h"
#include "framework/resilience/bulkhead.h"

namespace logic {

// Where the conditions submit goes: a collector beside the service, so that nothing the service
// does by default sends traffic off the machine. Not configurable.
inline constexpr std::string_view kSubmitUrl =
    "http://127.0.0.1:8200/varlo-log-service/log-report/submitLog";
// The X-Source-Ip header of the conditions submit: the collector is reached over loopback.
inline constexpr std::string_view kSubmitSourceIp = "127.0.0.1";

// Posts the request's `data` text verbatim to AddUrl.
framework::Result<action::AddActionLogResponse> InsertLog(
    const config::ThirdPartServerInfoConf& remote, framework::resilience::Bulkhead& exchanges,
    framework::logging::ContextLogger& logger, const action::AddActionLogRequest& in);

// Posts the request's `data` text verbatim to UpdateUrl and logs the reply's `code`.
framework::Result<action::UpdateActionLogResponse> UpdateLog(
    const config::ThirdPartServerInfoConf& remote, framework::resilience::Bulkhead& exchanges,
    framework::logging::ContextLogger& logger, const action::UpdateActionLogRequest& in);

// Asks QueryUrl for the entries of the request's address, from the first day of the remote
// service up to now by the clock of `ctx`.
framework::Result<action::GetActionLogByIpResponse> QueryLogByIp(
    const config::ThirdPartServerInfoConf& remote, framework::resilience::Bulkhead& exchanges,
    framework::logging::ContextLogger& logger, const framework::CallContext& ctx,
    const action::GetActionLogByIpRequest& in);

// Posts the request's `conditions` text verbatim to kSubmitUrl and writes the reply to standard
// output as one line, map[key:value ...]. The answer is always empty: nothing of the reply
// reaches the caller.
framework::Result<action::GetActionsByConditionsResponse> SubmitConditions(
    framework::resilience::Bulkhead& exchanges, const action::GetActionsByConditionsRequest& in);

}  // namespace logic
