// Latency histogram with log-linear buckets: exact below 64 ns, then 32
// buckets per power of two (about 3% resolution), so per-thread histograms are
// a few kilobytes, cost nothing per sample and merge by addition.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace chat_relay::loadgen {

class Histogram {
 public:
  void add(uint64_t ns) {
    ++counts_[bucket(ns)];
    ++total_;
  }

  void merge(const Histogram& other) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }

  uint64_t total() const { return total_; }

  // The value at quantile q (0..1), as the middle of its bucket; 0 when empty.
  uint64_t quantile(double q) const {
    if (total_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total_ - 1)) + 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return middle(i);
    }
    return middle(counts_.size() - 1);
  }

 private:
  static constexpr int kSubBits = 5;
  static constexpr size_t kLinear = 64;
  static constexpr size_t kBuckets = kLinear + (64 - 6) * (1u << kSubBits);

  static size_t bucket(uint64_t v) {
    if (v < kLinear) return v;
    int e = 63 - std::countl_zero(v);  // 6..63
    uint64_t sub = (v >> (e - kSubBits)) & ((1u << kSubBits) - 1);
    return kLinear + static_cast<size_t>(e - 6) * (1u << kSubBits) + sub;
  }

  static uint64_t middle(size_t b) {
    if (b < kLinear) return b;
    size_t e = (b - kLinear) / (1u << kSubBits) + 6;
    uint64_t sub = (b - kLinear) % (1u << kSubBits);
    uint64_t low = (uint64_t{1} << e) | (sub << (e - kSubBits));
    uint64_t width = uint64_t{1} << (e - kSubBits);
    return low + width / 2;
  }

  std::array<uint64_t, kBuckets> counts_{};
  uint64_t total_ = 0;
};

}  // namespace chat_relay::loadgen
