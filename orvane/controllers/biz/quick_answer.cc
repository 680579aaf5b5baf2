/*
 * Tests run cheapest first and stop at the first failure, so only a found, small value is decoded.
 */
#include "orvane/controllers/biz/quick_answer.h"

namespace orvane::biz {

bool QuickAnswer(bool caller_settled, const cache::Prefetched& value, int64_t dates,
                 ValueDecodes decodes) {
  return caller_settled && value.found && dates <= kQuickDates &&
         value.text.size() <= kQuickValueBytes && decodes(value.text);
}

}  // namespace orvane::biz
