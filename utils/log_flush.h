// When log lines reach their files.
//
// A file output configured to flush after every line (log4cplus' default,
// ImmediateFlush=true) is adopted when the configuration loads: its per-line
// flush is turned off and this module flushes it instead. A line logged on an
// ordinary thread is flushed before the log call returns, as before. A thread
// that answers requests calls LogDeferFlush: its lines stay in the buffers
// until LogSync, so that the lines of the requests one pass of its event loop
// serves reach the file in one write; its error and critical lines are
// flushed at once all the same (one may be the last before a crash). Such a thread calls LogSync
// before any answer leaves (the answer is never ahead of the lines its request logged); the
// schedule it gives runs once per batch, on the first line not yet flushed, and must arrange a
// LogSync soon (a post to the thread's loop). Outputs that flush by their own rule
// (ImmediateFlush=false, lock files, AsyncAppend) and every other appender kind are left as
// configured.
#pragma once

#include <functional>

namespace utils {

// Defers the flush of the calling thread's lines; schedule is called on the
// calling thread when it logs a line and no LogSync has been arranged since
// the last one.
void LogDeferFlush(std::function<void()> schedule);

// True when a line the calling thread logged may not have reached its file.
bool LogUnflushed();

// Flushes the adopted outputs if a line of the calling thread is still in
// their buffers; lines of other threads go along in the same write.
void LogSync();

// Internal to the logging facade (log.cc).
void AdoptFileOutputs();        // after a configuration is loaded
void NoteLogged(bool at_once);  // after a line was handed to the outputs
void FlushFileOutputs();        // unconditionally, for LogFlush

}  // namespace utils
