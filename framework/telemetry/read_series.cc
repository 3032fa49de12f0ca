#include "framework/telemetry/read_series.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <utility>
#include <vector>

#include "framework/telemetry/metric_registry.h"

namespace framework::telemetry {
namespace {

class ReadFamily : public prometheus::Collectable {
 public:
  ReadFamily(std::string name, std::string help, ReadKind kind, std::function<double()> read)
      : name_(std::move(name)), help_(std::move(help)), kind_(kind), read_(std::move(read)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::ClientMetric metric;
    prometheus::MetricType type = prometheus::MetricType::Gauge;
    if (kind_ == ReadKind::kCounter) {
      type = prometheus::MetricType::Counter;
      metric.counter.value = read_();
    } else {
      metric.gauge.value = read_();
    }
    return {{name_, help_, type, {metric}}};
  }

 private:
  const std::string name_;
  const std::string help_;
  const ReadKind kind_;
  const std::function<double()> read_;
};

}  // namespace

ReadSeriesHandle& ReadSeriesHandle::operator=(ReadSeriesHandle&& other) noexcept {
  if (this != &other) {
    if (family_ != nullptr) Metrics().RemoveIf(name_, family_.get());
    name_ = std::move(other.name_);
    family_ = std::move(other.family_);
  }
  return *this;
}

ReadSeriesHandle::~ReadSeriesHandle() {
  if (family_ != nullptr) Metrics().RemoveIf(name_, family_.get());
}

ReadSeriesHandle AddReadSeries(std::string name, std::string help, ReadKind kind,
                               std::function<double()> read) {
  std::shared_ptr<const prometheus::Collectable> family =
      std::make_shared<const ReadFamily>(name, std::move(help), kind, std::move(read));
  Metrics().Replace(name, family);
  ReadSeriesHandle handle;
  handle.name_ = std::move(name);
  handle.family_ = std::move(family);
  return handle;
}

}  // namespace framework::telemetry
