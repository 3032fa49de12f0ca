#include "framework/logging/stack.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "framework/core/call_stack.h"

namespace framework::logging {
namespace {

// backtrace_symbols gives "module(mangled+0x1f) [0xaddr]"; the mangled name is replaced when it
// demangles.
std::string Demangled(const std::string& symbol) {
  const size_t open = symbol.find('(');
  const size_t plus = symbol.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return symbol;
  return symbol.substr(0, open + 1) + profiles::Demangle(symbol.substr(open + 1, plus - open - 1)) +
         symbol.substr(plus);
}

constexpr size_t kMaxFrames = 128;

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
  const profiles::CallStack stack = profiles::CaptureStack(1 + (skip > 0 ? skip : 0), kMaxFrames);
  std::vector<void*> frames(stack.size());
  for (size_t i = 0; i < stack.size(); ++i) frames[i] = reinterpret_cast<void*>(stack[i]);
  return FormatFrames(frames.data(), frames.size());
}

}  // namespace framework::logging
