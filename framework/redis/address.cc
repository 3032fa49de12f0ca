#include "framework/redis/address.h"

#include <algorithm>
#include <string>

namespace framework::redis {
namespace {

bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<HostPort> SplitAddress(const std::string& address) {
  HostPort out;
  size_t colon = std::string::npos;
  if (!address.empty() && address[0] == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return Error::New("redis: bad address \"" + address + "\"");
    }
    out.host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string::npos) {
      return Error::New("redis: missing port in address \"" + address + "\"");
    }
    out.host = address.substr(0, colon);
  }
  out.port = address.substr(colon + 1);
  if (!AllDigits(out.port) || out.port.size() > 5 || std::stoi(out.port) == 0 ||
      std::stoi(out.port) > 65535) {
    return Error::New("redis: bad port in address \"" + address + "\"");
  }
  if (out.host.empty()) out.host = "127.0.0.1";
  return out;
}

}  // namespace framework::redis
