#include "framework/telemetry/memory_figures.h"

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

// Each allocator's statistics, present only when the build links that allocator. The sanitizers'
// interface has reserved names of its own.
extern "C" {
int MallocExtension_GetNumericProperty(const char* property, size_t* value) __attribute__((weak));
size_t __sanitizer_get_current_allocated_bytes()  // NOLINT(bugprone-reserved-identifier)
    __attribute__((weak));
size_t __sanitizer_get_heap_size() __attribute__((weak));  // NOLINT(bugprone-reserved-identifier)
}

namespace framework::telemetry {
namespace {

uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0;
  uint64_t resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  return resident_pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t TcmallocProperty(const char* name) {
  size_t value = 0;
  return MallocExtension_GetNumericProperty(name, &value) != 0 ? value : 0;
}

}  // namespace

MemoryFigures ReadMemoryFigures() {
  MemoryFigures figures;
  if (MallocExtension_GetNumericProperty != nullptr) {
    figures.in_use = TcmallocProperty("generic.current_allocated_bytes");
    figures.held = TcmallocProperty("generic.heap_size");
  } else if (__sanitizer_get_current_allocated_bytes != nullptr &&
             __sanitizer_get_heap_size != nullptr) {
    figures.in_use = __sanitizer_get_current_allocated_bytes();
    figures.held = __sanitizer_get_heap_size();
  } else {
    const struct mallinfo2 info = mallinfo2();
    figures.in_use = info.uordblks + info.hblkhd;
    figures.held = info.arena + info.hblkhd;
  }
  figures.resident = ResidentBytes();
  return figures;
}

}  // namespace framework::telemetry
