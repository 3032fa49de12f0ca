// The diagnostics that the gRPC and protobuf libraries write for themselves, routed into the
// service log instead of standard error.
//
// gRPC: error messages (fatal ones included, which do not end the process here) become error
// lines; info and debug messages are not produced. protobuf: info and warning messages become
// info lines, error messages error lines, fatal ones severe lines. Each line's `caller` is the
// library's own file and line (severe lines have none).
// A caller can make a library complain once per call (a request with invalid UTF-8, say), so each
// library gets at most one line per second; the lines held back are counted, and the next line
// written says how many there were.
// Thread-safety: RouteLibraryLogs() may be called from any thread, any number of times; only the
// first call acts. The libraries call the routes from any of their threads.
#pragma once

namespace framework::rpcserver {

void RouteLibraryLogs();

}  // namespace framework::rpcserver
