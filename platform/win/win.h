// Windows process host internals shared by its sources.
#pragma once

#include <windows.h>

// Closes and deletes every file created through PlatCreateFile that is still there, removes the
// private temporary folder, and refuses new ones from then on (the run is being interrupted).
void PlatWinRemoveTempFiles(void);

// Removes from base (the user's temporary folder, ending in '\') the private folders of this
// user's runs that are gone: a live run holds its folder without delete sharing, so only a folder
// nobody holds is removed, with the files in it. Links are never followed; another user's folder,
// a live run's and anything else are left as they are.
void PlatWinRemoveDeadRunFolders(const wchar_t *base);

// Once the end of the process has begun (PlatBeginProcessEnd), any thread but the one that began it
// that reaches the process services stays there until the process ends: it neither prints, waits
// for a key, sleeps, makes files nor takes a verdict from the child that end stopped.
void PlatWinHoldIfInterrupted(void);
// Records that the end of the process has begun on the calling thread (PlatBeginProcessEnd), before
// it undoes anything: from then on PlatWinHoldIfInterrupted holds every other thread.
void PlatWinMarkProcessEnd(void);
// Once PlatEndKeyWait was called: true from then on, and the event (NULL before
// PlatWinOpenKeyWaitEvent, which PlatWatchInterrupts calls) is set.
bool PlatWinKeyWaitEnded(void);
HANDLE PlatWinKeyWaitEndEvent(void);
void PlatWinOpenKeyWaitEvent(void);

// A security descriptor whose protected DACL grants full control to the running user, the
// Administrators and SYSTEM (in that order), inherited by everything created inside, and nothing
// from the parent folder; its SACL labels it with the run's own integrity level, no write up, so
// that a process of the same user at a lower level (an unelevated one, while the updater runs
// elevated) cannot write in it either. The run's private temporary folder is created with it.
struct PlatWinPrivateSecurity {
    SECURITY_DESCRIPTOR descriptor;
    BYTE acl[512];
    BYTE sacl[128];
    BYTE integrity[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_MANDATORY_LABEL)];
    BYTE user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    BYTE system[SECURITY_MAX_SID_SIZE];
};

// Fills s (which must stay in place while the descriptor is used); false when the running user or
// the run's integrity level cannot be read.
bool PlatWinBuildPrivateSecurity(PlatWinPrivateSecurity *s);

// Ends the running child, if any, waits until it has gone, and lets no other start (child_win.cpp).
void PlatWinEndChild(void);
