// statistics -status: prints both progress rows, how far each lags behind the
// last whole hour, and whether an instance holds the lock. A monitoring check
// can use the exit status: 0 when both rows are "OK" and lag at most 2 hours,
// 1 otherwise (a row unreadable included).
#pragma once

#include <cstdio>
#include <string>

namespace statistics::jobops {

// Needs the report pool open; reads, never writes.
int RunStatus(const std::string& pidFile, std::FILE* out);

}  // namespace statistics::jobops
