// Extension for test runners only: replaces the sources behind some process services, so that a
// simulated machine can own the clock, the keyboard, the debugger output and the embedded data.
// Product code never includes this header.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include "platform/process.h"

typedef void (*PlatSleepHook)(uint32_t milliseconds);
typedef uint32_t (*PlatClockHook)(void);
typedef int (*PlatKeyHook)(void);
typedef void (*PlatDebugHook)(const wchar_t *text);
typedef void (*PlatConsoleHook)(const wchar_t *text, uint32_t length);
typedef int (*PlatChildHook)(const wchar_t *programPath, const wchar_t *argument, uint32_t *exitStatus);
typedef size_t (*PlatWriteHook)(const void *data, size_t count);
typedef void (*PlatTempFolderHook)(const wchar_t *folder);

typedef PlatInputFacts (*PlatInputFactsHook)(void);

// Routes PlatSleep to hook instead of the system's sleep; NULL restores the system's.
void PlatSetSleepHook(PlatSleepHook hook);

// Routes PlatTickCount to hook instead of the system's clock; NULL restores the system's.
void PlatSetClockHook(PlatClockHook hook);

// Routes PlatGetKey to hook instead of the keyboard; NULL restores the keyboard.
void PlatSetKeyHook(PlatKeyHook hook);

// Sends PlatDebugOutput texts to hook as well as to the system's debugger output.
void PlatSetDebugHook(PlatDebugHook hook);

// Stands in for a console on standard output: while set, the process services take standard output
// for a console and hand each text to hook as the console receives it (wide characters, converted
// from code page 932 for narrow output) instead of writing bytes; NULL restores standard output.
void PlatSetConsoleHook(PlatConsoleHook hook);

// Gives PlatInputFactsNow the facts hook returns instead of the system's; NULL restores them.
void PlatSetInputFactsHook(PlatInputFactsHook hook);

// Calls hook with the private temporary folder's path (ending in its separator) right after
// PlatGetTempPath has made the folder, before any file is created in it; NULL removes it.
void PlatSetTempFolderHook(PlatTempFolderHook hook);

// Bounds the wait for a child process of PlatRunChild and PlatRunProcess to milliseconds instead
// of PLAT_CHILD_WAIT_LIMIT_MS; 0 restores that bound.
void PlatSetChildWaitLimit(uint32_t milliseconds);
// Answers PlatRunChild through hook instead of starting a process: hook gets PlatRunChild's
// arguments and returns what it returns (non-zero with *exitStatus set: the child ran to its end);
// NULL restores starting processes.
void PlatSetChildHook(PlatChildHook hook);
// Hands the data of PlatWriteFile to hook instead of the file, which is still created, closed and
// deleted as without it (and stays empty); hook returns how many bytes it took. NULL restores writing.
void PlatSetWriteHook(PlatWriteHook hook);

// Serves embedded data item id from data (size bytes, owned by the caller) instead of the
// executable; NULL data removes the override.
void PlatSetEmbeddedDataOverride(int id, const void *data, uint32_t size);

// The hooks as set (NULL when none); the process hosts consult these.
PlatSleepHook PlatCurrentSleepHook(void);
PlatClockHook PlatCurrentClockHook(void);
PlatKeyHook PlatCurrentKeyHook(void);
PlatDebugHook PlatCurrentDebugHook(void);
PlatConsoleHook PlatCurrentConsoleHook(void);
PlatChildHook PlatCurrentChildHook(void);
PlatWriteHook PlatCurrentWriteHook(void);
PlatInputFactsHook PlatCurrentInputFactsHook(void);
PlatTempFolderHook PlatCurrentTempFolderHook(void);
const void *PlatEmbeddedDataOverride(int id, uint32_t *size);
// The bound on a child's run in milliseconds: the one set, or PLAT_CHILD_WAIT_LIMIT_MS.
uint32_t PlatCurrentChildWaitLimit(void);

// Raises the interruption named ("INT", "TERM", "HUP", "QUIT", "PIPE": the POSIX signal; Windows:
// "INT" is Ctrl+C) in this process and returns once the process services have taken it (at once when
// they do not watch it); 0 when it cannot be raised on this system.
int PlatRaiseInterruptForTest(const char *name);
