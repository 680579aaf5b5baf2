// The figures of the versioned statistics routes, read from the report
// rows: per UTC hour for a series (combined into local intervals by the
// caller), per local day or month, as one aggregate for a sum, and per
// project or user of a company for a breakdown. Figures keep the names of
// the first routes and their rules: sums, maxima, and the smallest non-zero
// minimum. The range is always [begin, end) in Unix seconds on whole UTC
// hours. As for the first routes (rollup_read.h), whole UTC days and months
// inside the driver's covered span are read from the rollups where they
// fit: sums, day and month series in UTC, and the breakdown by project;
// the answer is the same as from the hours.
// Every function runs on common::DBmysqlReport (the company's projects on
// DBmysqlLog), returns the MySQL error unchanged (DoQuery has reported it)
// and caches nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "utils/error.h"

namespace orvane::models {

enum class FigureRule : uint8_t { kSum, kMax, kMinNonZero };

// The figures of one kind of subject, in answer order.
struct FigureSet {
  std::span<const char* const> names;
  std::span<const FigureRule> rules;
};

const FigureSet& TransferFigures();  // root, user, project: traffic_up … size
const FigureSet& OverviewFigures();  // company, overview: cnt_n … traffic_down

using Figures = std::vector<int64_t>;

// Index of a figure by its name, -1 when the set has none of that name.
int FigureIndex(const FigureSet& set, std::string_view name);
// Adds one hour's (or one part's) figures into *into by the set's rules;
// an empty *into is taken as all zeros.
void CombineFigures(const FigureSet& set, const Figures& part, Figures* into);

enum class V2Subject { kRoot, kUser, kProject, kCompany, kOverview };

const FigureSet& FiguresOf(V2Subject s);

// id: the root user, the user, the project or the company; for kOverview
// empty text means all companies together.
struct V2Target {
  V2Subject subject = V2Subject::kRoot;
  std::string id;
};

struct KeyedFigures {
  std::string id;
  Figures figures;
};

struct HourFigures {
  int64_t hour = 0;  // Unix seconds of the hour's start
  Figures figures;
};

// The hours of [begin, end) that have rows, ascending.
utils::Error ReadHours(const V2Target& t, int64_t begin, int64_t end,
                       std::vector<HourFigures>* out);
// A zone's offset (local time minus UTC, seconds) in force up to, not
// including, until; a list of them covers a range in order.
struct ZoneOffset {
  int64_t until = 0;
  int64_t seconds = 0;
};
enum class LocalUnit { kDay, kMonth };

// The hours of [begin, end) grouped in MariaDB by the local date
// ("YYYY-MM-DD") or month ("YYYY-MM") of each hour's start under offsets,
// in no set order, each labelled in KeyedFigures::id; only units with rows.
utils::Error ReadLocalUnits(const V2Target& t, int64_t begin, int64_t end,
                            const std::vector<ZoneOffset>& offsets, LocalUnit unit,
                            std::vector<KeyedFigures>* out);

// The figures of [begin, end) at once (zeros without rows).
utils::Error ReadSum(const V2Target& t, int64_t begin, int64_t end, Figures* out);

// One entry per project of the company (by_user false) or per user of its
// projects (by_user true) that has rows in [begin, end), in no set order.
utils::Error ReadBreakdown(const std::string& company_id, bool by_user, int64_t begin, int64_t end,
                           std::vector<KeyedFigures>* out);

}  // namespace orvane::models
