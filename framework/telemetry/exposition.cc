#include "framework/telemetry/exposition.h"

#include <prometheus/text_serializer.h>

#include <exception>
#include <initializer_list>
#include <utility>
#include <vector>

#include "framework/logging/logx.h"
#include "framework/telemetry/routes.h"

namespace framework::telemetry {

Exposition::Exposition(const MetricRegistry& registry)
    : registry_(registry),
      requests_("promhttp_metric_handler_requests_total",
                "Total number of scrapes by HTTP status code.", {}),
      in_flight_family_("promhttp_metric_handler_requests_in_flight",
                        "Current number of scrapes being served.", {}),
      in_flight_(in_flight_family_.Add({})) {
  // Both answers show from the first scrape on, as the scraper expects.
  requests_.Add({{"code", "200"}});
  requests_.Add({{"code", "500"}});
}

std::string Exposition::Text() const {
  std::vector<prometheus::MetricFamily> families = registry_.Collect();
  for (const prometheus::Collectable* own : std::initializer_list<const prometheus::Collectable*>{
           &requests_, &in_flight_family_, &process_}) {
    for (auto& family : own->Collect()) families.push_back(std::move(family));
  }
  return prometheus::TextSerializer().Serialize(families);
}

void Exposition::Serve(const httplib::Request&, httplib::Response& response) {
  in_flight_.Increment();
  try {
    response.set_content(Text(), "text/plain; version=0.0.4; charset=utf-8");
    response.status = 200;
  } catch (const std::exception& e) {
    logging::logx::Errorf("metrics exposition failed: %s", e.what());
    response.status = 500;
    response.set_content(std::string("metrics exposition failed: ") + e.what() + "\n", kPlainText);
  }
  in_flight_.Decrement();
  requests_.Add({{"code", std::to_string(response.status)}}).Increment();
}

Exposition& ProcessExposition() {
  static auto* exposition = new Exposition(Metrics());
  return *exposition;
}

}  // namespace framework::telemetry
