/*
 * Turns the ratio into a fixed integer bound once, so deciding on a root span takes one
 * comparison.
 */
#include "framework/telemetry/tracing/sampler.h"

#include <cmath>

namespace framework::telemetry {

Sampler::Sampler(double ratio) {
  if (ratio >= 1) {
    always_ = true;
  } else if (ratio > 0) {
    // A ratio of 0.5 gives 2^62. NaN fails both tests and leaves the bound at 0, which samples no
    // root span.
    bound_ = static_cast<uint64_t>(std::ldexp(ratio, 63));
  }
}

bool Sampler::ShouldSample(const SpanIdentity& parent,
                           const std::array<uint8_t, 16>& trace_id) const {
  if (parent.IsValid()) return (parent.flags & kSampledFlag) != 0;
  if (always_) return true;
  uint64_t low = 0;
  for (size_t i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
  return (low >> 1) < bound_;
}

}  // namespace framework::telemetry
