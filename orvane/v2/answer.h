// The bodies of the versioned statistics answers: compact JSON as the first
// routes write it (errno first, figures by their names), or RFC 4180 CSV
// (a header row of the JSON row keys, CRLF line ends), and the JSON error
// {"errno":N,"message":"..."}.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane/models/v2_figures.h"

namespace orvane::v2 {

// Rows of one answer: each a label (the interval's start, or the project or
// user id) and its figures. label_key is the label's JSON key.
struct Table {
  const models::FigureSet* set = nullptr;
  const char* label_key = "start";
  std::vector<std::pair<std::string, models::Figures>> rows;
};

// {"errno":0,"tz":…,"granularity":…,"rows":[{"start":…,<figures>},…]}
std::string SeriesJson(const std::string& tz, const char* granularity, const Table& t);
// {"errno":0,"tz":…,"sum":{<figures>}}
std::string SumJson(const std::string& tz, const models::FigureSet& set,
                    const models::Figures& sum);
// {"errno":0,"total_rows":N,"rows":[{"project_id":…,<figures>},…]}
std::string BreakdownJson(int64_t total_rows, const Table& t);

// The table as CSV; label_key null: no label column (a sum's one row).
std::string TableCsv(const Table& t, bool with_label = true);

std::string ErrorJson(int64_t err, const std::string& message);

}  // namespace orvane::v2
