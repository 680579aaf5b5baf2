/*
 * Gives the steady clock's reading in whole milliseconds, unaffected by wall-clock changes.
 */
#include "orvane/web/progress.h"

namespace orvane::web {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvane::web
