#include "bench/latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace bench {
namespace {

// Below kExact every microsecond has its own bucket; above, each power of two is split into
// kPerOctave buckets (the value's top bits past the leading one pick the bucket).
constexpr int kMantissaBits = 7;
constexpr std::uint64_t kExact = std::uint64_t{1} << kMantissaBits;
constexpr std::uint64_t kPerOctave = kExact / 2;
constexpr std::uint64_t kMaxValue = (std::uint64_t{1} << 40) - 1;
constexpr int kMaxShift = static_cast<int>(std::bit_width(kMaxValue)) - kMantissaBits;
constexpr std::size_t kBucketCount = kExact + kMaxShift * kPerOctave;

std::size_t BucketOf(std::uint64_t micros) {
  micros = std::min(micros, kMaxValue);
  if (micros < kExact) return micros;
  const int shift = static_cast<int>(std::bit_width(micros)) - kMantissaBits;
  return kExact + (shift - 1) * kPerOctave + ((micros >> shift) - kPerOctave);
}

std::uint64_t HighestValueOf(std::size_t bucket) {
  if (bucket < kExact) return bucket;
  const std::size_t above = bucket - kExact;
  const int shift = static_cast<int>(above / kPerOctave) + 1;
  const std::uint64_t mantissa = kPerOctave + above % kPerOctave;
  return ((mantissa + 1) << shift) - 1;
}

}  // namespace

LatencyHistogram::LatencyHistogram() : buckets_(kBucketCount, 0) {}

void LatencyHistogram::Record(std::uint64_t micros) {
  ++buckets_[BucketOf(micros)];
  ++count_;
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
}

std::uint64_t LatencyHistogram::Percentile(double q) const {
  if (count_ == 0) return 0;
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen >= rank) return HighestValueOf(i);
  }
  return HighestValueOf(buckets_.size() - 1);
}

}  // namespace bench
