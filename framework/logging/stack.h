// Stacks as text: the calling thread's, for stack lines and the fatal path, and any recorded
// frame addresses, for dumps of other threads.
// Safe from any thread; allocates.
#pragma once

#include <cstddef>
#include <string>

namespace framework::logging {

// One frame per line, innermost first, as "#N module(function+offset) [address]" with C++ names
// demangled. `skip` drops that many innermost frames besides CurrentStack itself.
std::string CurrentStack(int skip);

// The same form for `count` recorded frame addresses, innermost first.
std::string FormatFrames(void* const* frames, size_t count);

}  // namespace framework::logging
