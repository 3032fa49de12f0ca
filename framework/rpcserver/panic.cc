/*
 * Turns the exception being handled into text, and such text into an Internal error.
 */
#include "framework/rpcserver/panic.h"

#include <grpcpp/support/status.h>

#include <exception>

namespace framework::rpcserver {

std::string CurrentExceptionText() {
  try {
    // Rethrows the current exception to sort it by type; with none in flight this ends in
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

Error PanicError(const std::string& what) {
  return Error::WithCode(grpc::StatusCode::INTERNAL, "panic: " + what);
}

}  // namespace framework::rpcserver
