// Metric families: how the service declares its Prometheus counters and histograms and feeds them.
//
// A family is declared once, at start, with its name parts, help text and label names (and, for a
// histogram, its bucket upper bounds). Its exposed name joins the non-empty ones of namespace,
// subsystem and name with "_". Declaring adds it to a registry, from which the shutdown phase
// takes it out again, and hands back a handle that the users keep.
//
// Observations give one value per declared label name, in the declared order. While the
// process-wide collection switch is off (it starts off; the metrics endpoint and the operations
// endpoint's metrics path turn it on) every observation is dropped at the cost of one relaxed
// atomic load. A wrong number of label values is a programming error: the observation is dropped
// and the first such mistake of a family is logged as an error line.
//
// Thread-safety: handles are cheap to copy and may be used from any number of threads at once.
// An observation takes the family's own lock briefly to find the series of its label values.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/error.h"
#include "framework/shutdown/listeners.h"
#include "framework/telemetry/metric_registry.h"

namespace prometheus {
class Counter;
class Histogram;
}  // namespace prometheus

namespace framework::telemetry {

// The collection switch: off at start, turned on once and never off again.
bool CollectionEnabled();
void EnableCollection();

struct FamilyDeclaration {
  std::string namespace_name;
  std::string subsystem;
  std::string name;
  std::string help;
  std::vector<std::string> labels;
};

// The name under which the family is exposed.
std::string ExposedName(const FamilyDeclaration& declaration);

// Where a family is declared: its registry, and the listener list whose phase takes it out.
struct DeclarationPlace {
  MetricRegistry* registry;
  shutdown::ListenerList* removal;
};

// The process's registry and shutdown listeners.
DeclarationPlace ProcessPlace();

using LabelValues = std::initializer_list<std::string_view>;

namespace internal {
template <typename Metric>
class Series;
}  // namespace internal

class CounterFamily {
 public:
  // Declares in the process's place. A declaration that cannot be registered (a name taken or
  // not valid for Prometheus) is a programming error: it ends the process through the fatal path.
  static CounterFamily Declare(FamilyDeclaration declaration);
  static Result<CounterFamily> Declare(FamilyDeclaration declaration, DeclarationPlace place);

  void Inc(LabelValues values) const { Add(values, 1); }
  void Add(LabelValues values, double amount) const;

 private:
  explicit CounterFamily(std::shared_ptr<internal::Series<prometheus::Counter>> series)
      : series_(std::move(series)) {}

  std::shared_ptr<internal::Series<prometheus::Counter>> series_;
};

class HistogramFamily {
 public:
  // As CounterFamily::Declare; `buckets` are the upper bounds, strictly increasing.
  static HistogramFamily Declare(FamilyDeclaration declaration, std::vector<double> buckets);
  static Result<HistogramFamily> Declare(FamilyDeclaration declaration, std::vector<double> buckets,
                                         DeclarationPlace place);

  void Observe(double value, LabelValues values) const;

 private:
  explicit HistogramFamily(std::shared_ptr<internal::Series<prometheus::Histogram>> series)
      : series_(std::move(series)) {}

  std::shared_ptr<internal::Series<prometheus::Histogram>> series_;
};

}  // namespace framework::telemetry
