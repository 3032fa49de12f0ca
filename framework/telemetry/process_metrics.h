// The process's own series for the exposition, read from /proc at every collection:
//
//   process_cpu_seconds_total      user and system CPU time
//   process_resident_memory_bytes  resident memory
//   process_virtual_memory_bytes   virtual memory
//   process_open_fds               open file descriptors
//   process_max_fds                the limit of open file descriptors
//   process_start_time_seconds     start time, seconds since the Unix epoch
//   process_threads                threads of the process
//
// A figure that cannot be read is left out of that collection.
// Thread-safety: Collect() from any number of threads at once.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace framework::telemetry {

class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace framework::telemetry
