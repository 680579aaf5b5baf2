// Syslog priorities for the journal: when standard error (or output) is the
// journal's stream (JOURNAL_STREAM names its device and inode), each line
// the console outputs write there starts with "<N>", N the line's syslog
// priority (critical 2, error 3, warning 4, info 6, debug and trace 7), so
// that `journalctl -p err` finds the errors. Log files are left as they are.
#pragma once

#include <string>
#include <string_view>

#include "utils/log.h"

namespace utils {

// The syslog priority of a level.
int SyslogPriority(LogLevel level);

// "<N>" before every line of text (lines end with '\n'; the last may not).
std::string PrefixLines(std::string_view text, int priority);

// The descriptor (2 or 1) that JOURNAL_STREAM names, -1 when none.
int JournalStreamFd();

// Wraps every console output of the active configuration so that its lines
// carry their priority; does nothing unless JournalStreamFd() finds one.
// Called by the facade after each (re)configuration.
void PrefixJournalPriorities();

}  // namespace utils
