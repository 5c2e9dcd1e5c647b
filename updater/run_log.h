// The run's log (/log FILE): UTF-8 lines, each with the UTC time in ISO 8601 in front
// ("2026-12-14T04:20:00Z "), gathered from everything printed on the console (the device error
// texts of drive/ included) and from the run's own log lines, the last of which is "exit status N".
// Empty lines are not written; a carriage return ends a line as a line feed does (a progress line is
// one line each time). Appends are serialised: the log's lines come whole from any thread.
#pragma once

#include <stddef.h>
#include <wchar.h>

// Opens path for appending and starts copying console text into it; when it cannot be opened the
// user is told once (MsgLogFailed and the path) and the run goes on without a log. A write that
// fails later gives the log up the same way. Non-zero when it was opened.
int RunLogOpen(const wchar_t *path);

// Writes one line of formatted ASCII text to the log only (other bytes become '?') (nothing without a log), on a
// line of its own also when a console text has left one open.
void RunLogLine(const char *format, ...);

// Ends the line the console has left open in the log (a device error text has no line end), so
// that the next event starts a line of its own; the console is not touched.
void RunLogEndLine(void);
