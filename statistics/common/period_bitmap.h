// PeriodBitmap: one bit per second of an hour (3600 positions). A position is
// set when at least one transfer span covered that second. Always 3600
// positions; Count() is between 0 and 3600.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>

namespace statistics::common {

class PeriodBitmap {
 public:
  static constexpr int kSeconds = 3600;

  // Sets the positions [from, to); clamps to [0, 3600); nothing when from >= to.
  void SetRange(int from, int to) {
    if (from < 0) from = 0;
    if (to > kSeconds) to = kSeconds;
    if (from >= to) return;
    int fw = from / 64, lw = (to - 1) / 64;
    uint64_t first = ~uint64_t{0} << (from % 64);
    uint64_t last = ~uint64_t{0} >> (63 - (to - 1) % 64);
    if (fw == lw) {
      words_[fw] |= first & last;
      return;
    }
    words_[fw] |= first;
    for (int w = fw + 1; w < lw; ++w) words_[w] = ~uint64_t{0};
    words_[lw] |= last;
  }
  bool Test(int pos) const {
    return pos >= 0 && pos < kSeconds && (words_[pos / 64] >> (pos % 64)) & 1;
  }
  void Union(const PeriodBitmap& o) {
    for (size_t i = 0; i < kWords; ++i) words_[i] |= o.words_[i];
  }
  int Count() const {
    int n = 0;
    for (uint64_t w : words_) n += std::popcount(w);
    return n;
  }
  // The 3600-character text form: "1" for a set position, "0" otherwise.
  std::string Text() const {
    std::string s(kSeconds, '0');
    for (int p = 0; p < kSeconds; ++p)
      if (Test(p)) s[p] = '1';
    return s;
  }
  bool operator==(const PeriodBitmap&) const = default;

 private:
  static constexpr size_t kWords = (kSeconds + 63) / 64;
  std::array<uint64_t, kWords> words_{};
};

}  // namespace statistics::common
