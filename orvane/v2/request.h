// The parameters of a versioned statistics request, read and checked in one
// pass: every parameter must be one the route knows, given once, and
// well-formed; dates are local dates, the zone a tz database name. A
// refusal carries its error number, its status and a message that names
// the parameter and the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvane/models/v2_figures.h"
#include "orvane/v2/zone.h"
#include "orvane/web/web.h"

namespace orvane::v2 {

// Error numbers of these routes beyond those of the first routes (0, 101,
// 103, 158, 182, 199, which keep their meaning).
inline constexpr int64_t kErrUnknownZone = 160;    // 400: tz names no zone of the database
inline constexpr int64_t kErrZoneNotHourly = 161;  // 400: an offset in the range is not whole hours
inline constexpr int64_t kErrUnknownParam = 162;   // 400: a parameter the route does not know

// Longest ranges, in local days: an hourly series, anything else.
inline constexpr int64_t kMaxHourDays = 31;
inline constexpr int64_t kMaxDays = 3660;

enum class Kind { kSeries, kSum, kBreakdown };

struct V2Route {
  const char* path;
  models::V2Subject subject;
  Kind kind;
};

struct Refusal {
  int64_t err = 0;  // 0: the request passes
  int status = 400;
  std::string message;
};

struct V2Query {
  const V2Route* route = nullptr;
  models::V2Target target;  // root and user: the caller's root user id
  std::string tz = "UTC";
  Granularity granularity = Granularity::kDay;
  LocalDate from = 0, to = 0;
  LocalRange range;  // resolved in tz; intervals for a series only
  // Breakdown.
  bool by_user = false;
  std::string sort;  // a figure name, or empty (by id)
  bool descending = false;
  int64_t limit = 100;
  int64_t offset = 0;
};

Refusal ReadV2Query(const web::Request& req, const V2Route& route, const std::string& root_user_id,
                    V2Query* q);

// The request in a canonical form: equal for two requests that must give
// the same figures (parameter order, defaults and spellings of dates set
// aside); part of the answer's entity tag.
std::string CanonicalQuery(const V2Query& q);

const char* GranularityName(Granularity g);

}  // namespace orvane::v2
