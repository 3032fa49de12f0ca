// Trace and span identifiers: random, never all zero.
//
// Each thread draws from its own generator, seeded from the operating system's random source, so
// identifiers made at the same instant on different threads or in different processes do not
// collide, and making one takes no lock.
// Thread-safety: safe from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace framework::telemetry {

std::array<uint8_t, 16> NewTraceId();
std::array<uint8_t, 8> NewSpanId();

}  // namespace framework::telemetry
