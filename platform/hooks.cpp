/*
 * Holds the replacement sources a test runner installs until the process services ask for them.
 * Each setter stores one pointer in a file-level variable and the matching getter returns it
 * unchanged, so NULL, the initial value, means no replacement. Embedded data goes into a small
 * table searched by id instead. No hook is called here and no lock is taken, so set hooks before
 * other threads read them.
 */
#include "hooks.h"

#include "platform/process.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

PlatSleepHook g_sleepHook;
PlatClockHook g_clockHook;
PlatKeyHook g_keyHook;
PlatDebugHook g_debugHook;
PlatConsoleHook g_consoleHook;
PlatChildHook g_childHook;
PlatWriteHook g_writeHook;
PlatInputFactsHook g_inputFactsHook;
PlatTempFolderHook g_tempFolderHook;
uint32_t g_childWaitLimitMs;

// An entry is in use exactly while data is non-NULL, so 0 is a valid id. The bytes are not copied:
// they must outlive the entry.
struct Override {
    int id;
    const void *data;
    uint32_t size;
};
Override g_overrides[4];

}  // namespace

void PlatSetSleepHook(PlatSleepHook hook) { g_sleepHook = hook; }
void PlatSetClockHook(PlatClockHook hook) { g_clockHook = hook; }
void PlatSetKeyHook(PlatKeyHook hook) { g_keyHook = hook; }
void PlatSetDebugHook(PlatDebugHook hook) { g_debugHook = hook; }
void PlatSetConsoleHook(PlatConsoleHook hook) { g_consoleHook = hook; }
void PlatSetChildHook(PlatChildHook hook) { g_childHook = hook; }
void PlatSetWriteHook(PlatWriteHook hook) { g_writeHook = hook; }
void PlatSetInputFactsHook(PlatInputFactsHook hook)
{
    g_inputFactsHook = hook;
}
void PlatSetTempFolderHook(PlatTempFolderHook hook) { g_tempFolderHook = hook; }

void PlatSetChildWaitLimit(uint32_t milliseconds) { g_childWaitLimitMs = milliseconds; }
// 0 doubles as "not set", so the shortest limit that can be set is 1 ms.
uint32_t PlatCurrentChildWaitLimit(void) { return g_childWaitLimitMs != 0 ? g_childWaitLimitMs : (uint32_t)PLAT_CHILD_WAIT_LIMIT_MS; }

PlatSleepHook PlatCurrentSleepHook(void) { return g_sleepHook; }
PlatClockHook PlatCurrentClockHook(void) { return g_clockHook; }
PlatKeyHook PlatCurrentKeyHook(void) { return g_keyHook; }
PlatDebugHook PlatCurrentDebugHook(void) { return g_debugHook; }
PlatConsoleHook PlatCurrentConsoleHook(void) { return g_consoleHook; }
PlatChildHook PlatCurrentChildHook(void) { return g_childHook; }
PlatWriteHook PlatCurrentWriteHook(void) { return g_writeHook; }
PlatInputFactsHook PlatCurrentInputFactsHook(void)
{
    return g_inputFactsHook;
}
PlatTempFolderHook PlatCurrentTempFolderHook(void) { return g_tempFolderHook; }

void PlatSetEmbeddedDataOverride(int id, const void *data, uint32_t size)
{
    // An existing entry for the id is replaced (or cleared by NULL data) before a free slot is taken.
    for (Override &o : g_overrides) {
        if (o.data != NULL && o.id == id) {
            // NULL data frees the slot here, and the gap can be reused by a later id.
            o = Override{id, data, size};
            return;
        }
    }
    if (data == NULL) {
        return;
    }
    for (Override &o : g_overrides) {
        if (o.data == NULL) {
            o = Override{id, data, size};
            return;
        }
    }
    // A fifth distinct id ends the process instead of being silently ignored.
    fprintf(stderr, "embedded data override table full (id %d)\n", id);
    abort();
}

const void *PlatEmbeddedDataOverride(int id, uint32_t *size)
{
    for (const Override &o : g_overrides) {
        if (o.data != NULL && o.id == id) {
            *size = o.size;
            return o.data;
        }
    }
    // *size stays untouched here, so callers must test the pointer first.
    return NULL;
}
