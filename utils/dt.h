// UTC date and time texts: "YYYY-MM-DD HH:MM:SS" (date-time) and "YYYY-MM-DD"
// (date). Reading is strict (exact form, real calendar moments); unreadable
// text is the zero moment 0001-01-01 00:00:00 unless said otherwise. No local
// time zone or locale is ever consulted.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

inline constexpr const char* kDateTimeForm = "2006-01-02 15:04:05";
inline constexpr const char* kDateForm = "2006-01-02";

// Seconds since 0001-01-01 00:00:00 UTC of a readable text, nullopt otherwise.
std::optional<int64_t> ParseDateTime(std::string_view text);
std::optional<int64_t> ParseDate(std::string_view text);
// Writes seconds since 0001-01-01 as a date-time or a date text.
std::string FormatDateTime(int64_t abs_seconds);
std::string FormatDate(int64_t abs_seconds);

std::string AddOneHour(std::string_view dt);
std::string AddMinute(std::string_view dt, int64_t minutes);
std::string AddOneDay(std::string_view date);
std::string AddDays(std::string_view date, int64_t days);

// start + index * (span*60/parts) seconds; parts must not be 0.
std::string GetTimeStr(std::string_view start, int64_t span, int64_t parts, int64_t index);

// The present time in UTC; form is kDateTimeForm or kDateForm.
std::string GetNowUTC(std::string_view form);
std::string GetNowUTC2();

std::string TimeStamp2StrL(int64_t unix_seconds);
// Unix seconds of dt read as UTC. Unreadable text: -62135596800 (the zero
// moment) and the error "parsing time "<dt>" as "<kDateTimeForm>": cannot
// parse". Logs nothing.
Error ParseTimeStamp(std::string_view dt, int64_t* out);
// ParseTimeStamp's value; its error reported with LogFailure at loc (the
// caller's place unless given).
int64_t Str2TimeStampL(std::string_view dt,
                       std::source_location loc = std::source_location::current());

// to - from in nanoseconds, saturating at the int64 limits.
int64_t DtDiff(std::string_view from, std::string_view to);

bool DtCheck(std::string_view date);
// Normalises "2021-3-1" to "2021-03-01"; {false, ""} when not a valid date.
std::pair<bool, std::string> DtPatch(std::string_view text);
// Zero-padded to width; the minus sign counts: (-5, 4) -> "-005".
std::string ItoaZero(int64_t n, int width);

}  // namespace utils
