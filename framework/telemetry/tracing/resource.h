// The resource of the service's spans: "service.name" with the configured name, laid over what
// the environment supplies in OTEL_RESOURCE_ATTRIBUTES ("key=value,key=value", values
// percent-encoded) and OTEL_SERVICE_NAME. The configured name wins over both, OTEL_SERVICE_NAME
// over a "service.name" in the list. A list entry without "=" or with an empty key is skipped.
// Thread-safety: plain functions.
#pragma once

#include <string>

#include "framework/telemetry/tracing/span.h"

namespace framework::telemetry {

// From the given texts of the two variables (empty when unset).
Resource MakeResource(const std::string& service_name, const std::string& resource_attributes,
                      const std::string& env_service_name);

// From the process's environment.
Resource ResourceFromEnvironment(const std::string& service_name);

}  // namespace framework::telemetry
