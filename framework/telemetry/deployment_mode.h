// What the deployment mode changes in the process: in the modes "dev", "test", "rt" and "pre"
// there are no alert reports, and the load-shedding switch is cleared.
//
// The load-shedding switch is on at start. A shedder made while it is off lets every call
// through. The service's set-up runs after the RPC server has made its shedder, so clearing the
// switch leaves that shedder as it is.
// Thread-safety: the switch is atomic; safe from any thread.
#pragma once

#include <string>

namespace framework::telemetry {

bool LoadSheddingEnabled();

void ApplyDeploymentMode(const std::string& mode);

}  // namespace framework::telemetry
