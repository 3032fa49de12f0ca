#include "framework/logging/stack.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unwind.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace framework::logging {
namespace {

// backtrace_symbols gives "module(mangled+0x1f) [0xaddr]"; the mangled name is replaced when it
// demangles.
std::string Demangled(const std::string& symbol) {
  const size_t open = symbol.find('(');
  const size_t plus = symbol.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return symbol;
  const std::string mangled = symbol.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !name) return symbol;
  return symbol.substr(0, open + 1) + name.get() + symbol.substr(plus);
}

constexpr size_t kMaxFrames = 128;

_Unwind_Reason_Code Collect(_Unwind_Context* context, void* arg) {
  auto& frames = *static_cast<std::vector<void*>*>(arg);
  if (frames.size() >= kMaxFrames) return _URC_END_OF_STACK;
  frames.push_back(reinterpret_cast<void*>(_Unwind_GetIP(context)));
  return _URC_NO_REASON;
}

}  // namespace

std::string FormatFrames(void* const* frames, size_t count) {
  if (count == 0) return {};
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      backtrace_symbols(frames, static_cast<int>(count)), &std::free);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const std::string symbol = symbols ? Demangled(symbols.get()[i]) : fmt::format("{}", frames[i]);
    out += fmt::format("#{} {}\n", i, symbol);
  }
  return out;
}

std::string CurrentStack(int skip) {
  // The unwinder, unlike backtrace(3), is not wrapped by the sanitizers, so frame 0 is always
  // this function and `skip` means the same in every build.
  std::vector<void*> frames;
  _Unwind_Backtrace(Collect, &frames);
  const size_t first = 1 + static_cast<size_t>(skip > 0 ? skip : 0);
  if (frames.size() <= first) return {};
  return FormatFrames(frames.data() + first, frames.size() - first);
}

}  // namespace framework::logging
