// Read series: exposition families whose one value lives in the unit that makes it (a count of
// slots in use, of connections open) and is read from it at every collection, so that nothing
// is pushed on the unit's own path.
//
// A family is added to the process's registry under its full name; one added again under the
// same name replaces the earlier one (the latest owner is the one shown). The handle takes it
// out when it goes, unless another has replaced it meanwhile.
// Thread-safety: AddReadSeries() and the handles from any thread; `read` is called on the thread
// that collects, with no lock of the registry held, and may run after its handle is gone if the
// collection began before: it must own (share) what it reads.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace framework::telemetry {

enum class ReadKind { kGauge, kCounter };

class ReadSeriesHandle {
 public:
  ReadSeriesHandle() = default;
  ReadSeriesHandle(ReadSeriesHandle&& other) noexcept = default;
  ReadSeriesHandle& operator=(ReadSeriesHandle&& other) noexcept;
  ReadSeriesHandle(const ReadSeriesHandle&) = delete;
  ReadSeriesHandle& operator=(const ReadSeriesHandle&) = delete;
  ~ReadSeriesHandle();

 private:
  friend ReadSeriesHandle AddReadSeries(std::string name, std::string help, ReadKind kind,
                                        std::function<double()> read);
  std::string name_;
  std::shared_ptr<const void> family_;
};

// `name` is the exposed name; a counter's ends in "_total".
[[nodiscard]] ReadSeriesHandle AddReadSeries(std::string name, std::string help, ReadKind kind,
                                             std::function<double()> read);

}  // namespace framework::telemetry
