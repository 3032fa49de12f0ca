#include "framework/core/mutex.h"

namespace framework {

void Mutex::LockSlow() {
  const unsigned recorders = profiles::ActiveWaitRecorders();
  if (recorders == 0) {
    mu_.lock();
    return;
  }
  profiles::WaitRecord record(recorders, 0);
  mu_.lock();
  record.Finish();
}

}  // namespace framework
