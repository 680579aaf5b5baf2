/*
 * Each check runs the cache decoder on the type its query stores and keeps only whether it
 * succeeded.
 */
#include "orvane/models/cached_value.h"

#include <vector>

#include "orvane/common/records.h"
#include "utils/cache/redis.h"

namespace orvane::models {
namespace {

template <class T>
bool decodes(const std::string& text) {
  // The value and the reason are scratch space, dropped on return; a failed decode is reported by
  // the false result alone.
  T value{};
  std::string why;
  return cache::Decode(text, &value, &why);
}

}  // namespace

bool DailyValueDecodes(const std::string& text) {
  return decodes<std::vector<common::MorlaData>>(text);
}
bool SumValueDecodes(const std::string& text) { return decodes<common::MorlaData>(text); }
bool TotalValueDecodes(const std::string& text) { return decodes<common::TotalRsp>(text); }
bool CompanyDailyValueDecodes(const std::string& text) { return decodes<common::OverViewS>(text); }
bool CompanySumValueDecodes(const std::string& text) { return decodes<common::OverView>(text); }

}  // namespace orvane::models
