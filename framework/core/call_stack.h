// Call stacks as raw return addresses, for the profiles: cheap to take and to compare, and turned
// into names only when a profile is written.
// Thread-safety: pure; safe from any thread (not from a signal handler).
#pragma once

#include <cstdint>
#include <vector>

namespace framework::profiles {

using CallStack = std::vector<uintptr_t>;

// The caller's stack, innermost frame first, without CaptureStack itself and the `skip` frames
// above it; at most 64 frames.
CallStack CaptureStack(int skip);

}  // namespace framework::profiles
