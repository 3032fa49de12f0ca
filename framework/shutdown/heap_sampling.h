// Heap sampling for the memory profile, through gperftools' tcmalloc where the build links it
// (builds without sanitizers; the sanitizers bring their own allocator).
//
// tcmalloc keeps its sampling period in a plain exported variable that each thread reads again
// whenever it picks its next sampling point. A thread that was not sampling picks its next point
// at most 16 MiB of its own allocations ahead, so a change reaches a quiet thread late.
// Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace framework::shutdown {

// The average distance between heap samples in allocated bytes; 0: off (always, without tcmalloc).
int64_t HeapSamplePeriod();
// Sets the distance and gives the previous one; no effect without tcmalloc.
int64_t SwapHeapSamplePeriod(int64_t bytes);

// The sampled objects still allocated, as a gperftools heap profile (text). Without tcmalloc
// nothing is sampled: a profile of the same form for `period_bytes` that holds no objects.
std::string HeapProfile(int64_t period_bytes);

}  // namespace framework::shutdown
