#pragma once
// Counter-based randomness for the sample generator: every value is a pure
// function of the seed and a few integer keys, so a region of the surface or
// one snapshot's position error comes out the same whatever else is made.

#include <cstdint>

namespace sample {

// SplitMix64 finaliser: a strong 64-bit mixing function.
inline std::uint64_t mix64(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A hash of the seed and up to three keys (negative keys are fine).
inline std::uint64_t hashKeys(std::uint64_t seed, std::int64_t a, std::int64_t b = 0,
                              std::int64_t c = 0) {
  std::uint64_t h = mix64(seed);
  h = mix64(h ^ static_cast<std::uint64_t>(a));
  h = mix64(h ^ static_cast<std::uint64_t>(b));
  h = mix64(h ^ static_cast<std::uint64_t>(c));
  return h;
}

// Uniform double in [0, 1) from the top 53 bits of a hash.
inline double unitFromHash(std::uint64_t h) {
  return static_cast<double>(h >> 11) * (1.0 / 9007199254740992.0);
}

// A small generator for a stream of values under one key. Its results do not
// depend on the standard library's distributions, so they are the same
// everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t key) : state_(key) {}

  std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    return mix64(state_);
  }
  // Uniform in [0, 1).
  double unit() { return unitFromHash(next()); }
  // Uniform in [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * unit(); }
  // Uniform integer in [lo, hi], both included.
  int between(int lo, int hi) {
    const auto span = static_cast<std::uint64_t>(static_cast<std::int64_t>(hi) - lo + 1);
    return lo + static_cast<int>(next() % span);
  }
  bool chance(double p) { return unit() < p; }

 private:
  std::uint64_t state_;
};

}  // namespace sample
