// The counting rules of the company overview: what one parsed row adds to a
// worker's own company records, and the fields each worker merges.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "statistics/biz_hour_root/report_biz_hour_root.h"
#include "statistics/common/log_rows.h"

namespace statistics::biz_hour_root {

// A worker's own company records. A row's company id (a view into the row)
// finds its record through a key buffer kept for the next row, not through a
// string per row.
struct CompanyCounts {
  // The company's record, made on first use with its CompanyId.
  common::BeanOverView& Of(std::string_view companyId);

  OverViewMap map;
  std::string key;
};

// A new user counts for its company (CntN).
void CountUser(const common::UserRow& row, CompanyCounts* own);
// kUp adds size and traffic up, kDown traffic down; other operations make
// no record.
void CountTaskHour(const common::CompanyTaskHourRow& row, CompanyCounts* own);
// kRemove takes finishSize off Size; other operations make no record.
void CountFile(const common::CompanyFileRow& row, CompanyCounts* own);
// Operators checked in one exchange with Redis: the i-th, of companies[i],
// counts (CntA) unless repeat[i] (another check marked it first).
void CountMarked(const std::vector<std::string>& companies, const std::vector<bool>& repeat,
                 CompanyCounts* own);

// The merges: Merge{}(shared, own) adds the fields its worker fills.
struct MergeUsers {
  void operator()(common::BeanOverView& sh, const common::BeanOverView& o) const {
    sh.CntN += o.CntN;
  }
};
struct MergeOperators {
  void operator()(common::BeanOverView& sh, const common::BeanOverView& o) const {
    sh.CntA += o.CntA;
  }
};
struct MergeTaskHour {
  void operator()(common::BeanOverView& sh, const common::BeanOverView& o) const {
    sh.Size += o.Size;
    sh.TrafficUp += o.TrafficUp;
    sh.TrafficDown += o.TrafficDown;
  }
};
struct MergeFile {
  void operator()(common::BeanOverView& sh, const common::BeanOverView& o) const {
    sh.Size += o.Size;
  }
};

}  // namespace statistics::biz_hour_root
