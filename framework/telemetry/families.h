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
// A caller that observes one series often keeps it as a series handle (CounterSeries,
// HistogramSeries), which finds the series once instead of at every observation.
//
// Thread-safety: handles are cheap to copy and may be used from any number of threads at once.
// An observation through the family takes the family's own lock briefly to find the series of its
// label values.
#pragma once

#include <atomic>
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

class CounterSeries;
class HistogramSeries;

namespace internal {
template <typename Metric>
class Series;

// One series of a family by label values fixed when the handle is made, found at its first use.
template <typename Metric>
class KeptSeries {
 public:
  KeptSeries(std::shared_ptr<Series<Metric>> series, std::vector<std::string> values);
  KeptSeries(const KeptSeries& other);
  KeptSeries& operator=(const KeptSeries&) = delete;

  // The series, made in the family at the first call; nullptr when the values do not fit the
  // family's labels.
  Metric* Get() const;

 private:
  const std::shared_ptr<Series<Metric>> series_;
  const std::vector<std::string> values_;
  mutable std::atomic<Metric*> found_{nullptr};
};
}  // namespace internal

class CounterFamily {
 public:
  // Declares in the process's place. A declaration that cannot be registered (a name taken or
  // not valid for Prometheus) is a programming error: it ends the process through the fatal path.
  static CounterFamily Declare(FamilyDeclaration declaration);
  static Result<CounterFamily> Declare(FamilyDeclaration declaration, DeclarationPlace place);

  void Inc(LabelValues values) const { Add(values, 1); }
  void Add(LabelValues values, double amount) const;

  // The series of `values`, kept for a caller that observes it often (see CounterSeries).
  CounterSeries SeriesOf(std::vector<std::string> values) const;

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

  // The series of `values`, kept for a caller that observes it often (see HistogramSeries).
  HistogramSeries SeriesOf(std::vector<std::string> values) const;

 private:
  explicit HistogramFamily(std::shared_ptr<internal::Series<prometheus::Histogram>> series)
      : series_(std::move(series)) {}

  std::shared_ptr<internal::Series<prometheus::Histogram>> series_;
};

// One series of a counter family, for a caller that observes it often. The family makes it at
// the first observation while collection is on, so that the exposition shows it from the same
// moment as when observed through the family; later observations take no lock and build no label
// values. Observations while collection is off, and label values that do not fit, are dropped as
// the family's are. A copy keeps the series found so far.
class CounterSeries {
 public:
  void Inc() const { Add(1); }
  void Add(double amount) const;

 private:
  friend class CounterFamily;
  explicit CounterSeries(internal::KeptSeries<prometheus::Counter> kept) : kept_(kept) {}

  internal::KeptSeries<prometheus::Counter> kept_;
};

// One series of a histogram family, as CounterSeries is of a counter family.
class HistogramSeries {
 public:
  void Observe(double value) const;

 private:
  friend class HistogramFamily;
  explicit HistogramSeries(internal::KeptSeries<prometheus::Histogram> kept) : kept_(kept) {}

  internal::KeptSeries<prometheus::Histogram> kept_;
};

}  // namespace framework::telemetry
