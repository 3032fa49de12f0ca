#include "framework/telemetry/families.h"

#include <prometheus/check_names.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "framework/core/mutex.h"
#include "framework/logging/logx.h"

namespace framework::telemetry {
namespace logx = logging::logx;

namespace {

std::atomic<bool> collection_enabled{false};

Error CheckDeclaration(const FamilyDeclaration& declaration) {
  const std::string name = ExposedName(declaration);
  if (!prometheus::CheckMetricName(name)) return Error::New("invalid metric name \"" + name + "\"");
  for (const std::string& label : declaration.labels) {
    if (!prometheus::CheckLabelName(label)) {
      return Error::New(fmt::format("invalid label name \"{}\" of metric {}", label, name));
    }
  }
  return {};
}

}  // namespace

namespace internal {

// Label values are looked up as the caller gives them, without copying them into a key.
struct ValuesHash {
  using is_transparent = void;
  template <typename Values>
  size_t operator()(const Values& values) const {
    size_t hash = values.size();
    for (const auto& value : values) {
      hash = hash * 1000003 ^ std::hash<std::string_view>{}(std::string_view(value));
    }
    return hash;
  }
};

struct ValuesEqual {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
      return std::string_view(x) == std::string_view(y);
    });
  }
};

// The series of one family, by label values. Series are made on first use and never removed, so
// a pointer to one stays valid as long as the family lives.
template <typename Metric>
class Series {
 public:
  using Make = std::function<Metric&(prometheus::Family<Metric>&, const prometheus::Labels&)>;

  Series(std::string name, std::vector<std::string> label_names,
         std::shared_ptr<prometheus::Family<Metric>> family, Make make)
      : name_(std::move(name)),
        label_names_(std::move(label_names)),
        family_(std::move(family)),
        make_(std::move(make)) {}

  // The series of `values`; nullptr when they do not fit the label names.
  Metric* Find(std::span<const std::string_view> values) {
    if (values.size() != label_names_.size()) {
      if (!mistake_logged_.exchange(true)) {
        logx::Errorf("metric %s takes %d label values, given %d", name_, label_names_.size(),
                     values.size());
      }
      return nullptr;
    }
    const std::span<const std::string_view> key = values;
    {
      std::lock_guard<Mutex> lock(mu_);
      if (auto found = children_.find(key); found != children_.end()) return found->second;
    }
    prometheus::Labels labels;
    for (size_t i = 0; i < label_names_.size(); ++i) {
      labels.emplace(label_names_[i], std::string(key[i]));
    }
    Metric* metric = nullptr;
    try {
      // The family hands back the series already made when another thread got here first.
      metric = &make_(*family_, labels);
    } catch (const std::exception& e) {
      logx::Errorf("metric %s: %s", name_, e.what());
      return nullptr;
    }
    std::lock_guard<Mutex> lock(mu_);
    children_.emplace(std::vector<std::string>(key.begin(), key.end()), metric);
    return metric;
  }

 private:
  const std::string name_;
  const std::vector<std::string> label_names_;
  const std::shared_ptr<prometheus::Family<Metric>> family_;
  const Make make_;
  std::atomic<bool> mistake_logged_{false};
  Mutex mu_;
  std::unordered_map<std::vector<std::string>, Metric*, ValuesHash, ValuesEqual> children_;
};

template <typename Metric>
KeptSeries<Metric>::KeptSeries(std::shared_ptr<Series<Metric>> series,
                               std::vector<std::string> values)
    : series_(std::move(series)), values_(std::move(values)) {}

template <typename Metric>
KeptSeries<Metric>::KeptSeries(const KeptSeries& other)
    : series_(other.series_),
      values_(other.values_),
      found_(other.found_.load(std::memory_order_acquire)) {}

template <typename Metric>
Metric* KeptSeries<Metric>::Get() const {
  Metric* metric = found_.load(std::memory_order_acquire);
  if (metric != nullptr) return metric;
  const std::vector<std::string_view> values(values_.begin(), values_.end());
  metric = series_->Find(values);
  if (metric != nullptr) found_.store(metric, std::memory_order_release);
  return metric;
}

template class KeptSeries<prometheus::Counter>;
template class KeptSeries<prometheus::Histogram>;

}  // namespace internal

namespace {

template <typename Metric>
Result<std::shared_ptr<internal::Series<Metric>>> DeclareSeries(
    FamilyDeclaration declaration, DeclarationPlace place,
    typename internal::Series<Metric>::Make make) {
  if (Error error = CheckDeclaration(declaration)) return error;
  std::string name = ExposedName(declaration);
  std::shared_ptr<prometheus::Family<Metric>> family;
  try {
    family =
        std::make_shared<prometheus::Family<Metric>>(name, declaration.help, prometheus::Labels{});
  } catch (const std::exception& e) {
    return Error::New("metric " + name + ": " + e.what());
  }
  if (Error error = place.registry->Add(name, family)) return error;
  place.removal->Add([registry = place.registry, name] { registry->Remove(name); });
  return std::make_shared<internal::Series<Metric>>(std::move(name), std::move(declaration.labels),
                                                    std::move(family), std::move(make));
}

template <typename Family>
Family MustDeclare(Result<Family> declared) {
  logx::Must(declared.error());
  return std::move(declared).value();
}

}  // namespace

bool CollectionEnabled() { return collection_enabled.load(std::memory_order_relaxed); }

void EnableCollection() { collection_enabled.store(true); }

std::string ExposedName(const FamilyDeclaration& declaration) {
  std::string name;
  for (const std::string* part :
       {&declaration.namespace_name, &declaration.subsystem, &declaration.name}) {
    if (part->empty()) continue;
    if (!name.empty()) name += '_';
    name += *part;
  }
  return name;
}

DeclarationPlace ProcessPlace() { return {&Metrics(), &shutdown::ShutdownListeners()}; }

CounterFamily CounterFamily::Declare(FamilyDeclaration declaration) {
  return MustDeclare(Declare(std::move(declaration), ProcessPlace()));
}

Result<CounterFamily> CounterFamily::Declare(FamilyDeclaration declaration,
                                             DeclarationPlace place) {
  auto series = DeclareSeries<prometheus::Counter>(
      std::move(declaration), place,
      [](prometheus::Family<prometheus::Counter>& family,
         const prometheus::Labels& labels) -> prometheus::Counter& { return family.Add(labels); });
  if (!series.ok()) return series.error();
  return CounterFamily(std::move(series).value());
}

void CounterFamily::Add(LabelValues values, double amount) const {
  if (!CollectionEnabled()) return;
  if (prometheus::Counter* counter = series_->Find({values.begin(), values.size()})) {
    counter->Increment(amount);
  }
}

CounterSeries CounterFamily::SeriesOf(std::vector<std::string> values) const {
  return CounterSeries(internal::KeptSeries<prometheus::Counter>(series_, std::move(values)));
}

void CounterSeries::Add(double amount) const {
  if (!CollectionEnabled()) return;
  if (prometheus::Counter* counter = kept_.Get()) counter->Increment(amount);
}

HistogramFamily HistogramFamily::Declare(FamilyDeclaration declaration,
                                         std::vector<double> buckets) {
  return MustDeclare(Declare(std::move(declaration), std::move(buckets), ProcessPlace()));
}

Result<HistogramFamily> HistogramFamily::Declare(FamilyDeclaration declaration,
                                                 std::vector<double> buckets,
                                                 DeclarationPlace place) {
  if (std::adjacent_find(buckets.begin(), buckets.end(), std::greater_equal<double>()) !=
      buckets.end()) {
    return Error::New("buckets of metric " + ExposedName(declaration) +
                      " must be strictly increasing");
  }
  auto series = DeclareSeries<prometheus::Histogram>(
      std::move(declaration), place,
      [buckets = std::move(buckets)](prometheus::Family<prometheus::Histogram>& family,
                                     const prometheus::Labels& labels) -> prometheus::Histogram& {
        return family.Add(labels, buckets);
      });
  if (!series.ok()) return series.error();
  return HistogramFamily(std::move(series).value());
}

void HistogramFamily::Observe(double value, LabelValues values) const {
  if (!CollectionEnabled()) return;
  if (prometheus::Histogram* histogram = series_->Find({values.begin(), values.size()})) {
    histogram->Observe(value);
  }
}

HistogramSeries HistogramFamily::SeriesOf(std::vector<std::string> values) const {
  return HistogramSeries(internal::KeptSeries<prometheus::Histogram>(series_, std::move(values)));
}

void HistogramSeries::Observe(double value) const {
  if (!CollectionEnabled()) return;
  if (prometheus::Histogram* histogram = kept_.Get()) histogram->Observe(value);
}

}  // namespace framework::telemetry
