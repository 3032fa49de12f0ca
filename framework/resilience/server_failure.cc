#include "framework/resilience/server_failure.h"

namespace framework::resilience {

bool IsServerFailure(int grpc_code) {
  switch (grpc_code) {
    case 4:   // DeadlineExceeded
    case 12:  // Unimplemented
    case 13:  // Internal
    case 14:  // Unavailable
    case 15:  // DataLoss
      return true;
    default:
      return false;
  }
}

}  // namespace framework::resilience
