// The job's progress as the status of its systemd unit: before each hour,
// "STATUS=hour 2026-12-17 10:00, 3 of 5" (utils/service_manager.h; nothing
// without NOTIFY_SOCKET), where 5 counts the hours done in this run plus the
// whole hours from this one up to now.
#pragma once

#include <cstdint>
#include <string>

namespace statistics::hourloop {

// The status text for the hour starting at start ("YYYY-MM-DD HH:00:00")
// after done hours of this run, with now as the current time (same form).
std::string HourStatus(const std::string& start, int64_t done, const std::string& now);

// Sends HourStatus to the service manager.
void NotifyHour(const std::string& start, int64_t done, const std::string& now);

}  // namespace statistics::hourloop
