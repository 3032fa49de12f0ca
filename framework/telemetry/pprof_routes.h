// The profiling paths of the service's HTTP endpoints, for operators and the pprof tools:
//
//   /debug/pprof/                  an index of what follows
//   /debug/pprof/heap              sampled heap objects still allocated (gperftools heap profile,
//                                  text); samples exist only where the build has tcmalloc
//   /debug/pprof/threadcreate      where the service's own threads were started (gzipped pprof)
//   /debug/pprof/stacks            the stack of every thread (text)
//   /debug/pprof/cmdline           the command line, arguments separated by NUL bytes
//   /debug/pprof/profile?seconds=N a CPU profile over N seconds (default 30), gperftools' format
//   /debug/pprof/symbol            function names of addresses given as 0x1234+0x5678 (query or
//                                  POST body); without addresses "num_symbols: 1"
//   /debug/pprof/trace?seconds=N   an execution trace over N seconds (default 1), Chrome Trace
//                                  Event JSON
//
// The CPU profile and the trace keep the answering thread for their N seconds. Either is refused
// with 409 while another CPU profile or trace runs (an operator's SIGUSR2 run included).
// Thread-safety: the handlers run on any number of threads at once.
#pragma once

#include "framework/telemetry/routes.h"

namespace framework::telemetry {

// Adds "/debug/pprof/", "/debug/pprof/cmdline", "/debug/pprof/profile", "/debug/pprof/symbol" and
// "/debug/pprof/trace", in this order, and turns heap sampling on (one sample per 512 KiB
// allocated on average) when it is off, so that the heap profile has something to show.
void AddProfilingRoutes(Routes& routes);

}  // namespace framework::telemetry
