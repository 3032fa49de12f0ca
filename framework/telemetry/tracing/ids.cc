/*
 * Fills identifiers with 64-bit draws from a Mersenne Twister kept per thread, copied in the
 * machine's own byte order.
 */
#include "framework/telemetry/tracing/ids.h"

#include <cstring>
#include <random>

namespace framework::telemetry {

namespace {

uint64_t NextNonZero() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device source;
    // Runs once per thread, on its first draw.
    std::seed_seq seed{source(), source(), source(), source(),
                       source(), source(), source(), source()};
    return std::mt19937_64(seed);
  }();
  // Zero is drawn again, so each half of a trace identifier is non-zero, not just the whole.
  uint64_t value = 0;
  while (value == 0) value = generator();
  return value;
}

}  // namespace

std::array<uint8_t, 16> NewTraceId() {
  std::array<uint8_t, 16> id;
  const uint64_t high = NextNonZero();
  const uint64_t low = NextNonZero();
  std::memcpy(id.data(), &high, 8);
  std::memcpy(id.data() + 8, &low, 8);
  return id;
}

std::array<uint8_t, 8> NewSpanId() {
  std::array<uint8_t, 8> id;
  const uint64_t value = NextNonZero();
  std::memcpy(id.data(), &value, 8);
  return id;
}

}  // namespace framework::telemetry
