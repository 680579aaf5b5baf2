/*
 * Keeps the marked seconds as sorted half-open runs with a gap between neighbours. SetRange and
 * Union merge runs to preserve that form, and Test and Count depend on it for their results.
 */
#include "statistics/common/period_bitmap.h"

#include <algorithm>

namespace statistics::common {

void PeriodBitmap::SetRange(int from, int to) {
  if (from < 0) from = 0;
  if (to > kSeconds) to = kSeconds;
  if (from >= to) return;
  // The first run that ends at or after from, and the first that starts
  // after to: everything between merges with [from, to).
  auto lo = std::lower_bound(runs_.begin(), runs_.end(), from,
                             [](const auto& r, int v) { return r.second < v; });
  auto hi = std::upper_bound(lo, runs_.end(), to, [](int v, const auto& r) { return v < r.first; });
  // Touching runs count as well: with [0,10) and [20,30) stored, adding [10,20) selects both and
  // leaves the single run [0,30).
  if (lo != hi) {
    from = std::min<int>(from, lo->first);
    to = std::max<int>(to, (hi - 1)->second);
  }
  auto at = runs_.erase(lo, hi);
  runs_.insert(at, {static_cast<uint16_t>(from), static_cast<uint16_t>(to)});
}

bool PeriodBitmap::Test(int pos) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), pos,
                             [](int v, const auto& r) { return v < r.first; });
  // Only the last run starting at or before pos can contain it; its end is exclusive.
  return it != runs_.begin() && pos < (it - 1)->second;
}

void PeriodBitmap::Union(const PeriodBitmap& o) {
  if (o.runs_.empty()) return;
  if (runs_.empty()) {
    runs_ = o.runs_;
    return;
  }
  std::vector<std::pair<uint16_t, uint16_t>> all;
  all.reserve(runs_.size() + o.runs_.size());
  // Ordered by start, each run can only join the last one written.
  std::merge(runs_.begin(), runs_.end(), o.runs_.begin(), o.runs_.end(), std::back_inserter(all));
  runs_.clear();
  for (const auto& r : all) {
    if (!runs_.empty() && r.first <= runs_.back().second) {
      // The maximum matters when a run lies inside the previous one: [0,50) then [10,20) must
      // still end at 50.
      runs_.back().second = std::max(runs_.back().second, r.second);
    } else {
      runs_.push_back(r);
    }
  }
}

int PeriodBitmap::Count() const {
  int n = 0;
  for (const auto& [first, last] : runs_) n += last - first;
  return n;
}

std::string PeriodBitmap::Text() const {
  std::string s(kSeconds, '0');
  for (const auto& [first, last] : runs_) s.replace(first, last - first, last - first, '1');
  return s;
}

}  // namespace statistics::common
