#include "framework/core/mutex.h"

namespace framework {

void Mutex::LockSlow() {
  profiles::RecordedWait(profiles::ActiveWaitRecorders(), [this] { mu_.lock(); });
}

}  // namespace framework
