// Sampler: whether a new span is recorded and exported.
//
// A span with a valid parent follows the parent's decision (its sampled flag). A root span is
// sampled when its trace identifier falls in the configured ratio: the last 8 bytes of the
// identifier, read as a big-endian number and shifted right by one, are below ratio × 2^63.
// Every process that sees the same trace identifier with the same ratio decides alike. A ratio of
// 1 or more samples every trace, 0 or less none.
// Thread-safety: immutable; safe from any thread.
#pragma once

#include <array>
#include <cstdint>

#include "framework/core/call_context.h"

namespace framework::telemetry {

class Sampler {
 public:
  explicit Sampler(double ratio);

  bool ShouldSample(const SpanIdentity& parent, const std::array<uint8_t, 16>& trace_id) const;

 private:
  bool always_ = false;
  uint64_t bound_ = 0;
};

inline constexpr uint8_t kSampledFlag = 0x01;

}  // namespace framework::telemetry
