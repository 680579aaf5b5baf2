/*
 * Helpers for counting one row: sizeClass turns a size into an index that addSizeClass uses to
 * pick a counter, and CheckCells rejects short result rows.
 */
#include "statistics/biz_hour/worker_kit.h"

#include <stdexcept>

namespace statistics::biz_hour {

// A size equal to a bound belongs to the class above: 10485759 gives 0, 10485760 gives 1.
int sizeClass(int64_t size) {
  static constexpr int64_t kBounds[] = {10485760LL,   104857600LL,  209715200LL,  524288000LL,
                                        1073741824LL, 2147483648LL, 5368709120LL, 10737418240LL};
  int cls = 0;
  for (int64_t b : kBounds) {
    if (size < b) return cls;
    ++cls;
  }
  return cls;
}

// cls must be 0 to 8, the range sizeClass returns; it is not checked here.
void addSizeClass(common::HourCounters* c, int cls) {
  int64_t* fields[] = {&c->FileCntUpS1, &c->FileCntUpS2, &c->FileCntUpS3,
                       &c->FileCntUpS4, &c->FileCntUpS5, &c->FileCntUpS6,
                       &c->FileCntUpS7, &c->FileCntUpS8, &c->FileCntUpS9};
  ++*fields[cls];
}

void CheckCells(const db::Row& row, size_t n) {
  if (row.size() < n)
    throw std::runtime_error("result row has " + std::to_string(row.size()) + " cells, want " +
                             std::to_string(n));
}

}  // namespace statistics::biz_hour
