// The metrics exposition: what a scrape of the metrics path answers.
//
// The Prometheus text format of every family in a registry, then the exposition's own families,
// promhttp_metric_handler_requests_total (scrapes by HTTP status code) and
// promhttp_metric_handler_requests_in_flight (scrapes being served), then the process's series
// (process_metrics.h). The exposition's own families count every scrape, whatever the collection
// switch says, and stay until the process ends.
// Thread-safety: Serve() from any number of threads at once.
#pragma once

#include <httplib.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>

#include <string>

#include "framework/telemetry/metric_registry.h"
#include "framework/telemetry/process_metrics.h"

namespace framework::telemetry {

class Exposition {
 public:
  // `registry` must outlive the exposition.
  explicit Exposition(const MetricRegistry& registry);
  Exposition(const Exposition&) = delete;
  Exposition& operator=(const Exposition&) = delete;

  void Serve(const httplib::Request& request, httplib::Response& response);

 private:
  std::string Text() const;

  const MetricRegistry& registry_;
  prometheus::Family<prometheus::Counter> requests_;
  prometheus::Family<prometheus::Gauge> in_flight_family_;
  prometheus::Gauge& in_flight_;
  ProcessCollector process_;
};

// The exposition of the process's registry; lives for the whole process.
Exposition& ProcessExposition();

}  // namespace framework::telemetry
