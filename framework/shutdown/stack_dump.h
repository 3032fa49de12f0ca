// The stacks of every thread of the process, as text, for operators' stack dumps.
//
// Each thread records its own stack when asked, from a signal handler that only unwinds (no
// allocation, no locks); the asking thread waits a bounded time for each answer and then
// symbolises the frames itself. A thread that does not answer in time (it blocks the signal, or
// is stuck in the kernel with signals held) is listed without frames. The request signal is
// SIGRTMIN+4; nothing else in the process may handle it.
// Thread-safety: safe from any thread; concurrent calls are serialised.
#pragma once

#include <string>

namespace framework::shutdown {

// One block per thread, each headed by the thread's id and name, frames innermost first.
std::string AllThreadStacks();

}  // namespace framework::shutdown
