#include "framework/core/host_port.h"

#include <charconv>

namespace framework {
namespace {

using Rules = HostPortRules;

bool InBrackets(std::string_view host) {
  return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

// The port's value when it is one to five digits and at most 65535.
std::optional<int> PortNumber(std::string_view port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
    return std::nullopt;
  }
  int number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  if (number > 65535) return std::nullopt;
  return number;
}

}  // namespace

std::variant<HostPort, HostPortFault> SplitHostPort(std::string_view text, const Rules& rules) {
  size_t colon = text.rfind(':');
  if (rules.brackets == Rules::Brackets::kChecked && !text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == text.npos) return HostPortFault::kBrackets;
    if (close + 1 == text.size() && rules.port_optional) {
      colon = text.npos;
    } else if (close + 1 == text.size() || text[close + 1] != ':') {
      return HostPortFault::kBrackets;
    } else {
      colon = close + 1;
    }
  }
  if (const std::string_view host = text.substr(0, colon);
      colon != text.npos && !InBrackets(host) && host.find(':') != host.npos) {
    if (rules.bare_colons == Rules::BareColons::kRefused) return HostPortFault::kBareColons;
    if (rules.bare_colons == Rules::BareColons::kWholeHost) colon = text.npos;
  }
  if (colon == text.npos && !rules.port_optional) return HostPortFault::kNoPort;

  HostPort out;
  const std::string_view host = text.substr(0, colon);
  out.host = InBrackets(host) ? host.substr(1, host.size() - 2) : host;
  if (out.host.empty()) out.host = rules.empty_host;
  if (colon == text.npos) return out;
  const std::string_view port = text.substr(colon + 1);
  if (rules.port != Rules::Port::kText) {
    const std::optional<int> number = PortNumber(port);
    if (!number || (*number == 0 && rules.port == Rules::Port::kNonZeroNumber)) {
      return HostPortFault::kBadPort;
    }
    out.number = *number;
  }
  out.port = std::string(port);
  return out;
}

}  // namespace framework
