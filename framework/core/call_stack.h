// Call stacks as raw return addresses, for the profiles and stack texts: cheap to take and to
// compare, and turned into names only when they are written out.
// Thread-safety: pure; safe from any thread (not from a signal handler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace framework::profiles {

using CallStack = std::vector<uintptr_t>;

// The caller's stack, innermost frame first, without CaptureStack itself and the `skip` frames
// above it; at most `max_frames` frames. The unwinder, unlike backtrace(3), is not wrapped by the
// sanitizers, so `skip` means the same in every build.
CallStack CaptureStack(int skip, size_t max_frames = 64);

// The readable form of a C++ symbol name; the name itself when it is not a mangled one.
std::string Demangle(const std::string& symbol);

}  // namespace framework::profiles
