/*
 * Reads and swaps tcmalloc's sampling period and returns its heap samples as text; without
 * ACTION_WITH_TCMALLOC the period stays 0 and the profile is a header with zero counts.
 */
#include "framework/shutdown/heap_sampling.h"

#include <atomic>

#include <fmt/format.h>

#if ACTION_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>

namespace FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead {
// Namespace, name and type must match the library's own definition, or the reference does not
// link.
extern int64_t FLAGS_tcmalloc_sample_parameter;
}
#endif

namespace framework::shutdown {

#if ACTION_WITH_TCMALLOC
namespace {

// The variable is a plain integer, so atomic access is layered on here; the exchange below reads
// and replaces the period in one step.
std::atomic_ref<int64_t> Period() {
  return std::atomic_ref<int64_t>(FLAG__namespace_do_not_use_directly_use_DECLARE_int64_instead::
                                      FLAGS_tcmalloc_sample_parameter);
}

}  // namespace

int64_t HeapSamplePeriod() { return Period().load(); }
int64_t SwapHeapSamplePeriod(int64_t bytes) { return Period().exchange(bytes); }

std::string HeapProfile(int64_t) {
  std::string text;
  MallocExtension::instance()->GetHeapSample(&text);
  return text;
}
#else
int64_t HeapSamplePeriod() { return 0; }
int64_t SwapHeapSamplePeriod(int64_t) { return 0; }

std::string HeapProfile(int64_t period_bytes) {
  return fmt::format("heap profile: {:6}: {:8} [{:6}: {:8}] @ heap_v2/{}\n", 0, 0, 0, 0,
                     period_bytes);
}
#endif

}  // namespace framework::shutdown
