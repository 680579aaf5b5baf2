/*
 * Builds the status text from two parsed times and sends it on with the STATUS= prefix.
 */
#include "statistics/hourloop/hour_status.h"

#include "utils/dt.h"
#include "utils/service_manager.h"

namespace statistics::hourloop {

std::string HourStatus(const std::string& start, int64_t done, const std::string& now) {
  const auto from = utils::ParseDateTime(start);
  const auto to = utils::ParseDateTime(now);
  // From 10:00 to 12:05 is 7500 seconds, so 2 whole hours; an unparsed time or a now not after
  // start gives 0.
  int64_t left = from && to && *to > *from ? (*to - *from) / 3600 : 0;
  if (left == 0) left = 1;  // this hour itself
  return "hour " + start.substr(0, 16) + ", " + std::to_string(done + 1) + " of " +
         std::to_string(done + left);
}

void NotifyHour(const std::string& start, int64_t done, const std::string& now) {
  utils::Notify("STATUS=" + HourStatus(start, done, now));
}

}  // namespace statistics::hourloop
