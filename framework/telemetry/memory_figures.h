// The process's memory figures for the minute usage line, from whichever allocator the build
// runs on: tcmalloc (Release builds), the sanitizers' allocator (the test build) or glibc's.
//
//   in_use    bytes the program has allocated and not freed
//   held      bytes the allocator holds for the program: in use plus its free lists and caches
//   resident  the process's resident memory, from /proc/self/statm
//   collections  always 0: no allocator here collects garbage
//
// Thread-safety: safe from any thread.
#pragma once

#include <cstdint>

namespace framework::telemetry {

struct MemoryFigures {
  uint64_t in_use = 0;
  uint64_t held = 0;
  uint64_t resident = 0;
  uint64_t collections = 0;
};

MemoryFigures ReadMemoryFigures();

}  // namespace framework::telemetry
