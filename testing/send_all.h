// Sending a whole buffer on a socket, as the tests' own HTTP peers and clients do.
// Thread-safety: pure; concurrent calls on one socket interleave.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace testing_support {

// Sends all of `data` on socket `fd`, going on after short sends; false once a send fails or the
// peer is gone (which raises no SIGPIPE).
inline bool SendAll(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace testing_support
