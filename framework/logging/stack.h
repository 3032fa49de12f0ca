// The calling thread's stack as text, for stack lines and the fatal path.
// Safe from any thread; allocates.
#pragma once

#include <string>

namespace framework::logging {

// One frame per line, innermost first, as "#N module(function+offset) [address]" with C++ names
// demangled. `skip` drops that many innermost frames besides CurrentStack itself.
std::string CurrentStack(int skip);

}  // namespace framework::logging
