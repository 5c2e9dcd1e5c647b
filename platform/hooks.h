// Extension for test runners only: replaces the sources behind some process services, so that a
// simulated machine can own the clock, the keyboard, the debugger output and the embedded data.
// Product code never includes this header.
#pragma once

#include <stdint.h>
#include <wchar.h>

typedef void (*PlatSleepHook)(uint32_t milliseconds);
typedef uint32_t (*PlatClockHook)(void);
typedef int (*PlatKeyHook)(void);
typedef void (*PlatDebugHook)(const wchar_t *text);
typedef void (*PlatConsoleHook)(const wchar_t *text, uint32_t length);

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
// Bounds the wait for a child process of PlatRunChild and PlatRunProcess to milliseconds instead
// of PLAT_CHILD_WAIT_LIMIT_MS; 0 restores that bound.
void PlatSetChildWaitLimit(uint32_t milliseconds);

// Serves embedded data item id from data (size bytes, owned by the caller) instead of the
// executable; NULL data removes the override.
void PlatSetEmbeddedDataOverride(int id, const void *data, uint32_t size);

// The hooks as set (NULL when none); the process hosts consult these.
PlatSleepHook PlatCurrentSleepHook(void);
PlatClockHook PlatCurrentClockHook(void);
PlatKeyHook PlatCurrentKeyHook(void);
PlatDebugHook PlatCurrentDebugHook(void);
PlatConsoleHook PlatCurrentConsoleHook(void);
const void *PlatEmbeddedDataOverride(int id, uint32_t *size);
// The bound on a child's run in milliseconds: the one set, or PLAT_CHILD_WAIT_LIMIT_MS.
uint32_t PlatCurrentChildWaitLimit(void);
