// Panics: a handler that throws is answered Internal "panic: <what>", and the process goes on.
//
// <what> is the exception's own text, or "unknown exception" for one that is no std::exception.
// Every place that catches a handler's exception words it through these, so that the caller
// reads the same answer whichever place caught it.
// Thread-safety: pure functions.
#pragma once

#include <string>

#include "framework/core/error.h"

namespace framework::rpcserver {

// The text of the exception being handled. REQUIRES: called inside a catch block.
std::string CurrentExceptionText();

// Internal "panic: <what>": the answer to a call whose handler threw.
Error PanicError(const std::string& what);

}  // namespace framework::rpcserver
