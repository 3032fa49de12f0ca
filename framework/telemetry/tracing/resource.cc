/*
 * Builds the attribute list that describes the service. MakeResource reads the comma-separated
 * list first and then sets the two service names, and since Set overwrites, the later source wins.
 * ResourceFromEnvironment only supplies the variables' texts, which lets the merging run without
 * touching the process environment.
 */
#include "framework/telemetry/tracing/resource.h"

#include <cstdlib>
#include <string_view>

#include "framework/telemetry/tracing/text.h"

namespace framework::telemetry {

namespace {

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string PercentDecodeKeepingStrays(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Replaces the value in place or appends a new attribute, so a key occurs once; a key repeated in
// the list keeps its last value.
void Set(Resource& resource, std::string key, std::string value) {
  for (Attribute& attribute : resource.attributes) {
    if (attribute.key == key) {
      attribute.value = std::move(value);
      return;
    }
  }
  resource.attributes.push_back({std::move(key), std::move(value)});
}

std::string Env(const char* name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Resource MakeResource(const std::string& service_name, const std::string& resource_attributes,
                      const std::string& env_service_name) {
  Resource resource;
  std::string_view rest = resource_attributes;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = TrimBlanks(entry.substr(0, equals));
    if (key.empty()) continue;
    // Blanks are trimmed before decoding, so an encoded one survives: " a%20 " becomes "a ". Keys
    // are decoded as well, before Set compares them.
    Set(resource, PercentDecodeKeepingStrays(key),
        PercentDecodeKeepingStrays(TrimBlanks(entry.substr(equals + 1))));
  }
  if (!env_service_name.empty()) Set(resource, "service.name", env_service_name);
  // Comes last so that it overrides. With all three sources empty, the resource has no
  // "service.name" at all.
  if (!service_name.empty()) Set(resource, "service.name", service_name);
  return resource;
}

Resource ResourceFromEnvironment(const std::string& service_name) {
  return MakeResource(service_name, Env("OTEL_RESOURCE_ATTRIBUTES"), Env("OTEL_SERVICE_NAME"));
}

}  // namespace framework::telemetry
