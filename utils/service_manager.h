// The service manager's side of start-up and supervision, spoken directly
// (a unix datagram per message, no library):
//   - Notify sends "READY=1", "STATUS=...", "WATCHDOG=1" and the like to the
//     socket named by NOTIFY_SOCKET ('@' first: the abstract namespace).
//     Without NOTIFY_SOCKET it does nothing and returns false.
//   - WatchdogInterval is WATCHDOG_USEC when WATCHDOG_PID is unset or this
//     process; zero when the manager expects no pings.
//   - ListenFds takes the sockets the manager passed (LISTEN_FDS, from
//     descriptor 3 on) when LISTEN_PID is this process, marks them
//     close-on-exec and unsets the three variables so a child does not take
//     them again; empty when none were passed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace utils {

bool Notify(const std::string& state);

// MONOTONIC_USEC=<now> as the manager wants it along with RELOADING=1.
std::string MonotonicUsec();

std::chrono::microseconds WatchdogInterval();

std::vector<int> ListenFds();

}  // namespace utils
