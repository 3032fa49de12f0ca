// libFuzzer target: arbitrary bytes as what arrives on a connection of an HTTP endpoint. The first
// byte sets the size of the pieces they arrive in; the rest are the bytes. Framing may refuse, but
// must never crash, must hold no more than its cap for a request that is not whole, and must come
// to the same end whether the bytes arrive at once or in pieces.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/telemetry/request_framing.h"

namespace {

using framework::telemetry::RequestFraming;

// Limits small enough that inputs of a few KiB reach every bound.
constexpr RequestFraming::Limits kLimits{256, 512};

struct Outcome {
  RequestFraming::Verdict verdict;
  size_t figure;  // the request's length, or the refusal's status
};

Outcome Frame(std::string_view bytes, size_t step) {
  RequestFraming framing(kLimits);
  RequestFraming::Verdict verdict = RequestFraming::Verdict::kMore;
  size_t arrived = 0;
  while (verdict == RequestFraming::Verdict::kMore && arrived < bytes.size()) {
    arrived = std::min(arrived + step, bytes.size());
    verdict = framing.Scan(bytes.substr(0, arrived));
    if (verdict == RequestFraming::Verdict::kMore && arrived > framing.ReadCap()) __builtin_trap();
  }
  switch (verdict) {
    case RequestFraming::Verdict::kWhole:
      if (framing.RequestEnd() > arrived) __builtin_trap();
      return {verdict, framing.RequestEnd()};
    case RequestFraming::Verdict::kRefused: {
      const int status = framing.RefusalStatus();
      if ((status != 400 && status != 413 && status != 431) || framing.RefusalText().empty()) {
        __builtin_trap();
      }
      return {verdict, static_cast<size_t>(status)};
    }
    case RequestFraming::Verdict::kMore:
      break;
  }
  return {verdict, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Frame(bytes, bytes.size() + 1);
  const Outcome pieces = Frame(bytes, 1 + data[0] % 64);
  // Beyond the cap, how much was read before the refusal depends on the pieces.
  if (bytes.size() <= RequestFraming(kLimits).ReadCap() &&
      (whole.verdict != pieces.verdict || whole.figure != pieces.figure)) {
    __builtin_trap();
  }
  return 0;
}
