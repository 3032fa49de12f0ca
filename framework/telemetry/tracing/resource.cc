#include "framework/telemetry/tracing/resource.h"

#include <cstdlib>
#include <string_view>

namespace framework::telemetry {

namespace {

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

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
    const std::string_view key = Trim(entry.substr(0, equals));
    if (key.empty()) continue;
    Set(resource, PercentDecode(key), PercentDecode(Trim(entry.substr(equals + 1))));
  }
  if (!env_service_name.empty()) Set(resource, "service.name", env_service_name);
  if (!service_name.empty()) Set(resource, "service.name", service_name);
  return resource;
}

Resource ResourceFromEnvironment(const std::string& service_name) {
  return MakeResource(service_name, Env("OTEL_RESOURCE_ATTRIBUTES"), Env("OTEL_SERVICE_NAME"));
}

}  // namespace framework::telemetry
