// LatencyHistogram: call latencies of a load run, in microseconds.
//
// Buckets are log-linear: exact below 128 us, then 64 buckets per power of two, so memory stays
// fixed however long a run lasts and a reported percentile is never below the true value and at
// most 1/64 (about 1.6 %) above it. Values beyond about 12 days are counted in the last bucket.
//
// Thread-safety: none. Each load thread records into its own histogram; the owner merges them
// once the threads have stopped.
#pragma once

#include <cstdint>
#include <vector>

namespace bench {

class LatencyHistogram {
 public:
  LatencyHistogram();

  void Record(std::uint64_t micros);
  void Merge(const LatencyHistogram& other);
  std::uint64_t Count() const { return count_; }

  // The value at or below which the fraction `q` of recorded values lie, given as the highest
  // value of its bucket; 0 when nothing is recorded.
  // REQUIRES: 0 < q <= 1.
  std::uint64_t Percentile(double q) const;

 private:
  std::vector<std::uint64_t> buckets_;
  std::uint64_t count_ = 0;
};

}  // namespace bench
