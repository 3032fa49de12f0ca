// The pprof profile format (a gzip-compressed profile.proto message), written for the profiles
// the service records itself.
//
// Stacks are symbolized while writing, in this process: every location carries its function's
// demangled name (or "module+0xoffset" when the symbol is not exported), and the executable
// mappings of the process are listed, so the file reads without the binary.
// Thread-safety: pure apart from the write to `fd`; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/core/call_stack.h"
#include "framework/core/error.h"

namespace framework::profiles {

struct ProfileSample {
  CallStack stack;                                          // innermost frame first
  std::vector<int64_t> values;                              // one per sample type
  std::vector<std::pair<std::string, std::string>> labels;  // key, text
};

struct ProfileInfo {
  // (type, unit) of each sample value, at least one; the first also names the period, one event.
  std::vector<std::pair<std::string, std::string>> sample_types;
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
};

// Writes the profile, gzip-compressed, to `fd`.
Error WriteProfile(int fd, const ProfileInfo& info, const std::vector<ProfileSample>& samples);

}  // namespace framework::profiles
