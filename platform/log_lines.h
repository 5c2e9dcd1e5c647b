// The run's log as both process hosts write it: UTF-8 console text gathered into lines, each written
// whole with the UTC time in ISO 8601 in front ("2026-12-14T04:20:00Z "). Empty lines are not
// written; a carriage return ends a line as a line feed does (a progress line is one line each time).
#pragma once

#include <stddef.h>
#include <string.h>
#include <time.h>

// Writes count bytes to the log file; non-zero when all of them were written.
typedef int (*PlatLogWriter)(const char *data, size_t count);

struct PlatLogLines {
    char line[1024];
    size_t used;
};

// Writes the gathered line with its time, and starts the next; non-zero unless a write failed.
inline int PlatLogFlushLine(PlatLogLines *lines, PlatLogWriter writer)
{
    if (lines->used == 0) {
        return 1;
    }
    char out[sizeof lines->line + 32];
    time_t now = time(NULL);
    const struct tm *utc = gmtime(&now);
    size_t at = utc != NULL ? strftime(out, 32, "%Y-%m-%dT%H:%M:%SZ ", utc) : 0;
    memcpy(out + at, lines->line, lines->used);
    at += lines->used;
    out[at++] = '\n';
    lines->used = 0;
    return writer(out, at);
}

// Adds UTF-8 text, writing each line it completes; non-zero unless a write failed. A line longer than
// the buffer is cut.
inline int PlatLogAddText(PlatLogLines *lines, const char *text, size_t length, PlatLogWriter writer)
{
    int ok = 1;
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n' || text[i] == '\r') {
            ok = PlatLogFlushLine(lines, writer) && ok;
        } else if (lines->used < sizeof lines->line) {
            lines->line[lines->used++] = text[i];
        }
    }
    return ok;
}
