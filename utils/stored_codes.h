// Codes stored in the databases that the job writes or counts and the service
// reads, named once: the progress rows of cr_report_status and the states of
// a log row that the job counts.
#pragma once

namespace utils {

// status_id of the progress rows.
inline constexpr char kHourProgressId[] = "002";      // per-user hours (root, project, user)
inline constexpr char kOverviewProgressId[] = "003";  // company overview

// state of a log row the job counts: log_file, log_package and log_task rows
// in kLogStateCounted; log_task rows also in kTaskStateCounted.
inline constexpr char kLogStateCounted[] = "2";
inline constexpr char kTaskStateCounted[] = "3";

}  // namespace utils
