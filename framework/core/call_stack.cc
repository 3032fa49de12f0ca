#include "framework/core/call_stack.h"

#include <cxxabi.h>
#include <unwind.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

namespace framework::profiles {
namespace {

struct Walk {
  CallStack frames;
  int skip;
  size_t max_frames;
};

_Unwind_Reason_Code Collect(_Unwind_Context* context, void* arg) {
  auto& walk = *static_cast<Walk*>(arg);
  if (walk.skip > 0) {
    --walk.skip;
    return _URC_NO_REASON;
  }
  if (walk.frames.size() >= walk.max_frames) return _URC_END_OF_STACK;
  uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  walk.frames.push_back(ip);
  return _URC_NO_REASON;
}

}  // namespace

CallStack CaptureStack(int skip, size_t max_frames) {
  // The unwinder reports this function as the first frame.
  Walk walk{{}, 1 + (skip > 0 ? skip : 0), max_frames};
  walk.frames.reserve(32);
  _Unwind_Backtrace(Collect, &walk);
  return std::move(walk.frames);
}

std::string Demangle(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : symbol;
}

}  // namespace framework::profiles
