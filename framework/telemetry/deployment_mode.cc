#include "framework/telemetry/deployment_mode.h"

#include <atomic>

#include "framework/telemetry/alert.h"

namespace framework::telemetry {
namespace {

std::atomic<bool> load_shedding{true};

}  // namespace

bool LoadSheddingEnabled() { return load_shedding.load(); }

void ApplyDeploymentMode(const std::string& mode) {
  if (mode == "dev" || mode == "test" || mode == "rt" || mode == "pre") {
    load_shedding.store(false);
    RemoveAlertReporter();
  }
}

}  // namespace framework::telemetry
