#include "orvane/controllers/biz/quick_answer.h"

#include "orvane/common/common.h"

namespace orvane::biz {

bool QuickAnswer(const cache::Prefetched& value, int64_t dates, ValueDecodes decodes) {
  return !common::AuthMode && value.found && dates <= kQuickDates &&
         value.text.size() <= kQuickValueBytes && decodes(value.text);
}

}  // namespace orvane::biz
