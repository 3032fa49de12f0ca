#include "framework/core/context_wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace framework {

Result<std::unique_ptr<ContextWakeup>> ContextWakeup::New() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    return Error::WithDetail({ErrorDetail::Kind::kSystem, errno},
                             std::string("eventfd: ") + std::strerror(errno));
  }
  return std::unique_ptr<ContextWakeup>(new ContextWakeup(fd));
}

ContextWakeup::~ContextWakeup() { close(fd_); }

DoneRegistration ContextWakeup::Arm(const CallContext& ctx) {
  return ctx.OnDone([this] {
    signalled_.store(true, std::memory_order_relaxed);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
  });
}

void ContextWakeup::Clear() {
  if (!signalled_.exchange(false, std::memory_order_relaxed)) return;
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t drained = read(fd_, &count, sizeof count);
}

}  // namespace framework
