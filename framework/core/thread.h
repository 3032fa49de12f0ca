// framework::StartThread: how the service starts its own threads, so that they carry a name and
// the thread creation profile knows where they came from.
//
// Every call records the creating stack (without StartThread itself) and the thread's name, from
// process start on; WriteThreadCreateProfile (profiles.h) writes the counts per stack and name.
// Threads that the gRPC library and other libraries create for themselves do not pass through
// here and are not in that profile.
// Thread-safety: safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace framework {

// Runs `body` on a new thread named `name` (the system keeps its first 15 bytes). While a trace
// runs, the thread's start is a trace event. Throws std::system_error as std::thread does when
// no thread can be created.
std::thread StartThread(std::string name, std::function<void()> body);

}  // namespace framework
