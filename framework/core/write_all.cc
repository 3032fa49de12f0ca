/*
 * Repeats write(2) on the unwritten rest until none is left; empty data succeeds without a call.
 */
#include "framework/core/write_all.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace framework {

Error WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("write " + std::string(what) + ": " + std::strerror(errno));
    // Treated as an error, since retrying without progress could loop forever.
    if (n == 0) return Error::New("write " + std::string(what) + ": nothing written");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace framework
