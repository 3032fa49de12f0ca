// Writing a whole buffer to a file descriptor, as the profiles need it.
// Thread-safety: pure; concurrent calls on one descriptor interleave.
#pragma once

#include <string_view>

#include "framework/core/error.h"

namespace framework {

// Writes all of `data` to `fd`, going on after short writes and interruptions. The error names
// `what` and the system's reason.
Error WriteAll(int fd, std::string_view data, std::string_view what);

}  // namespace framework
