// PeriodBitmap: the marked seconds of one hour, positions 0 to 3599 (minute *
// 60 + second). A position is marked when at least one transfer span covered
// that second. Stored as sorted, disjoint, non-adjacent runs, so a record
// with few spans stays small; Count() is between 0 and 3600 and Text() gives
// the 3600-character form ("1" marked, "0" not).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace statistics::common {

class PeriodBitmap {
 public:
  static constexpr int kSeconds = 3600;

  // Marks the positions [from, to), clamped to [0, 3600); nothing when
  // from >= to.
  void SetRange(int from, int to);
  bool Test(int pos) const;
  // Marks every position marked in o.
  void Union(const PeriodBitmap& o);
  int Count() const;
  std::string Text() const;
  bool operator==(const PeriodBitmap&) const = default;

 private:
  std::vector<std::pair<uint16_t, uint16_t>> runs_;  // [first, last) each
};

}  // namespace statistics::common
