/*
 * Adds single parsed rows to a worker's own company records, which Of finds or makes.
 */
#include "statistics/biz_hour_root/count_rules.h"

namespace statistics::biz_hour_root {

using common::Operation;

common::BeanOverView& CompanyCounts::Of(std::string_view companyId) {
  key.assign(companyId);
  auto [it, added] = map.try_emplace(key);
  // Only a new record needs its id; later rows find it set.
  if (added) it->second.CompanyId = key;
  return it->second;
}

void CountUser(const common::UserRow& r, CompanyCounts* own) { ++own->Of(r.companyId).CntN; }

void CountTaskHour(const common::CompanyTaskHourRow& r, CompanyCounts* own) {
  if (r.operation == Operation::kUp) {
    // Looked up inside the branch because Of creates the record: other operations must leave none.
    auto& rec = own->Of(r.companyId);
    rec.Size += r.size;
    rec.TrafficUp += r.traffic;
  } else if (r.operation == Operation::kDown) {
    own->Of(r.companyId).TrafficDown += r.traffic;
  }
}

void CountFile(const common::CompanyFileRow& r, CompanyCounts* own) {
  // Size is a net change and may fall below zero.
  if (r.operation == Operation::kRemove) own->Of(r.companyId).Size -= r.finishSize;
}

// repeat needs at least as many entries as companies.
void CountMarked(const std::vector<std::string>& companies, const std::vector<bool>& repeat,
                 CompanyCounts* own) {
  for (size_t i = 0; i < companies.size(); ++i)
    if (!repeat[i]) ++own->Of(companies[i]).CntA;
}

}  // namespace statistics::biz_hour_root
