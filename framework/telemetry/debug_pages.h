// The request-trace pages of the metrics endpoint:
//
//   /debug/requests  the call statistics gathered so far in the running minute of every
//                    collector of the process, one stat line each
//   /debug/events    the latest alert reports, newest last, each marked sent or dropped
//
// Thread-safety: the handlers run on any number of threads at once.
#pragma once

#include "framework/telemetry/routes.h"

namespace framework::telemetry {

// Adds "/debug/requests" and "/debug/events", in this order.
void AddRequestTracePages(Routes& routes);

}  // namespace framework::telemetry
