// Temporary folder and files of a Windows machine.
//
// Every run gets a private folder of its own inside the user's temporary folder (GetTempPathW):
// "kx28t-" and eight hex digits, created new with a security descriptor that lets only the running
// user, the Administrators and SYSTEM into it, whatever the temporary folder allows (C:\Windows\Temp
// lets every user create files). A name that exists already is never reused: another is drawn.
// Files are created new in it (CREATE_NEW), so a file planted there under the same name is refused
// rather than written. The folder goes with the last file deleted from it, at exit, or when the
// run is interrupted; a killed run's goes with the next run (dead_runs_win.cpp).
#define UNICODE 1
#define _UNICODE 1
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "platform/hooks.h"
#include "platform/process.h"
#include "platform/win/win.h"

namespace {

enum { FOLDER_NAME_CHARS = 15, MAX_FILES = 8, NAME_ATTEMPTS = 100 };

// Taken by every function here: an interruption removes the files from another thread.
CRITICAL_SECTION g_lock;
struct LockMaker {
    LockMaker() { InitializeCriticalSection(&g_lock); }
} g_lockMaker;
bool g_closing;                 // interrupted: nothing new is created any more
wchar_t g_folder[MAX_PATH + 1]; // the private folder with its trailing '\', empty while there is none
// Held on the private folder from its creation to its removal, without delete sharing: nobody can
// rename it away or remove it and put another folder under its name while the run uses it.
HANDLE g_folderHandle = INVALID_HANDLE_VALUE;
bool g_cleanupRegistered;

void Lock() { EnterCriticalSection(&g_lock); }

void Unlock() { LeaveCriticalSection(&g_lock); }

// Opens the hold on the private folder (its path, with or without the trailing '\'): listing
// rights only, so that others may still look into it, and no delete sharing, so that nobody can
// rename it away or remove it while the hold is open.
HANDLE HoldFolder(const wchar_t *folder)
{
    return CreateFileW(folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

// Removes the private folder when it is empty (RemoveDirectoryW removes nothing else); a file
// left in it keeps it, and stays visible, and the folder stays held.
void RemoveFolderLocked()
{
    if (g_folder[0] == L'\0') {
        return;
    }
    if (g_folderHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(g_folderHandle);
        g_folderHandle = INVALID_HANDLE_VALUE;
    }
    if (RemoveDirectoryW(g_folder)) {
        g_folder[0] = L'\0';
        return;
    }
    g_folderHandle = HoldFolder(g_folder);
}

void RemoveFolderAtExit()
{
    Lock();
    RemoveFolderLocked();
    Unlock();
}

}  // namespace

bool PlatWinBuildPrivateSecurity(PlatWinPrivateSecurity *s)
{
    HANDLE token = NULL;
    DWORD length = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    BOOL haveUser = GetTokenInformation(token, TokenUser, s->user, sizeof s->user, &length);
    BOOL haveLevel = GetTokenInformation(token, TokenIntegrityLevel, s->integrity, sizeof s->integrity, &length);
    CloseHandle(token);
    if (!haveUser || !haveLevel) {
        return false;
    }
    PSID user = ((TOKEN_USER *)s->user)->User.Sid;
    DWORD administratorsSize = sizeof s->administrators;
    DWORD systemSize = sizeof s->system;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, NULL, s->administrators, &administratorsSize) ||
        !CreateWellKnownSid(WinLocalSystemSid, NULL, s->system, &systemSize)) {
        return false;
    }
    ACL *acl = (ACL *)s->acl;
    ACL *sacl = (ACL *)s->sacl;
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    PSID level = ((TOKEN_MANDATORY_LABEL *)s->integrity)->Label.Sid;
    return InitializeAcl(sacl, sizeof s->sacl, ACL_REVISION) &&
           AddMandatoryAce(sacl, ACL_REVISION, inherit, SYSTEM_MANDATORY_LABEL_NO_WRITE_UP, level) &&
           InitializeAcl(acl, sizeof s->acl, ACL_REVISION) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, user) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, s->administrators) &&
           AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, s->system) &&
           InitializeSecurityDescriptor(&s->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&s->descriptor, TRUE, acl, FALSE) &&
           SetSecurityDescriptorSacl(&s->descriptor, TRUE, sacl, FALSE) &&
           SetSecurityDescriptorControl(&s->descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

namespace {

// Creates the private folder under base (which ends in '\'); false when none can be created.
bool CreatePrivateFolderLocked(const wchar_t *base)
{
    PlatWinPrivateSecurity security;
    if (!PlatWinBuildPrivateSecurity(&security)) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes;
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &security.descriptor;
    attributes.bInheritHandle = FALSE;

    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint32_t draw = (uint32_t)counter.QuadPart ^ ((uint32_t)GetCurrentProcessId() << 16) ^ GetTickCount();
    for (int attempt = 0; attempt < NAME_ATTEMPTS; attempt++) {
        wchar_t folder[MAX_PATH + 1];
        // A multiplicative step keeps the names apart between attempts.
        draw = draw * 1664525u + 1013904223u;
        swprintf(folder, MAX_PATH + 1, L"%lskx28t-%08lx", base, (unsigned long)draw);
        if (CreateDirectoryW(folder, &attributes)) {
            HANDLE held = HoldFolder(folder);
            if (held == INVALID_HANDLE_VALUE) {
                // A folder that cannot be held is not used; the caller says why. Another run that
                // found the new folder not yet held took it for a dead run's: another name is drawn.
                DWORD error = GetLastError();
                RemoveDirectoryW(folder);
                if (error == ERROR_SHARING_VIOLATION || error == ERROR_FILE_NOT_FOUND ||
                    error == ERROR_ACCESS_DENIED) {
                    continue;
                }
                SetLastError(error);
                return false;
            }
            g_folderHandle = held;
            swprintf(g_folder, MAX_PATH + 1, L"%ls\\", folder);
            if (!g_cleanupRegistered) {
                g_cleanupRegistered = true;
                atexit(RemoveFolderAtExit);
            }
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

}  // namespace

// A file made by PlatCreateFile, from its creation until it is deleted.
struct PlatFile {
    wchar_t path[MAX_PATH];  // empty while the slot is free
    HANDLE handle;           // INVALID_HANDLE_VALUE once closed
};

namespace {

PlatFile g_files[MAX_FILES];

}  // namespace

uint32_t PlatGetTempPath(uint32_t bufferLength, wchar_t *buffer)
{
    Lock();
    // A folder removed behind the run's back is not used again: a new one is made.
    if (g_folder[0] != L'\0' && GetFileAttributesW(g_folder) == INVALID_FILE_ATTRIBUTES) {
        if (g_folderHandle != INVALID_HANDLE_VALUE) {
            CloseHandle(g_folderHandle);
            g_folderHandle = INVALID_HANDLE_VALUE;
        }
        g_folder[0] = L'\0';
    }
    if (g_folder[0] == L'\0') {
        wchar_t base[MAX_PATH + 1];
        DWORD baseLength = GetTempPathW(MAX_PATH + 1, base);
        if (baseLength == 0 || baseLength > MAX_PATH || g_closing) {
            DWORD error = GetLastError();
            bool closing = g_closing;
            Unlock();
            if (baseLength > MAX_PATH) {
                PlatDebugOutput(L"PlatGetTempPath: the temporary folder's path is too long\n");
            } else if (!closing) {
                wchar_t line[80];
                swprintf(line, 80, L"PlatGetTempPath: GetTempPathW failed: error %lu\n",
                         (unsigned long)error);
                PlatDebugOutput(line);
            }
            return 0;
        }
        // The fit is checked before anything is created: a folder too long leaves nothing behind.
        uint32_t needed = baseLength + FOLDER_NAME_CHARS;
        if (needed + 1 > bufferLength || needed > MAX_PATH) {
            Unlock();
            return needed + 1;
        }
        // What killed runs of this user left there goes first.
        PlatWinRemoveDeadRunFolders(base);
        if (!CreatePrivateFolderLocked(base)) {
            DWORD error = GetLastError();
            Unlock();
            wchar_t line[MAX_PATH + 80];
            swprintf(line, MAX_PATH + 80,
                     L"PlatGetTempPath: no private folder can be made in %ls: error %lu\n", base,
                     (unsigned long)error);
            PlatDebugOutput(line);
            return 0;
        }
        PlatTempFolderHook hook = PlatCurrentTempFolderHook();
        if (hook != NULL) {
            hook(g_folder);
        }
    }
    uint32_t length = (uint32_t)wcslen(g_folder);
    if (length + 1 > bufferLength) {
        Unlock();
        return length + 1;
    }
    wmemcpy(buffer, g_folder, length + 1);
    Unlock();
    return length;
}

PlatFile *PlatCreateFile(const wchar_t *path)
{
    PlatWinHoldIfInterrupted();
    if (wcslen(path) >= MAX_PATH) {
        PlatDebugOutput(L"PlatCreateFile: the path is too long\n");
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return NULL;
    }
    Lock();
    for (int i = 0; i < MAX_FILES && !g_closing; i++) {
        PlatFile &f = g_files[i];
        if (f.path[0] != L'\0') {
            continue;
        }
        // A new file only: one that exists (planted, or left by another run) is not written.
        HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            Unlock();
            wchar_t line[MAX_PATH + 80];
            swprintf(line, MAX_PATH + 80, L"PlatCreateFile: %ls cannot be created: error %lu\n", path,
                     (unsigned long)error);
            PlatDebugOutput(line);
            SetLastError(error);
            return NULL;
        }
        wcscpy(f.path, path);
        f.handle = h;
        Unlock();
        return &f;
    }
    bool closing = g_closing;
    Unlock();
    if (!closing) {
        PlatDebugOutput(L"PlatCreateFile: no more files can be made\n");
    }
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return NULL;
}

size_t PlatWriteFile(PlatFile *file, const void *data, size_t count)
{
    PlatWriteHook hook = PlatCurrentWriteHook();
    if (hook != NULL) {
        return hook(data, count);
    }
    const char *p = (const char *)data;
    size_t done = 0;
    while (done < count) {
        DWORD written = 0;
        DWORD piece = count - done > 0x40000000u ? 0x40000000u : (DWORD)(count - done);
        if (!WriteFile(file->handle, p + done, piece, &written, NULL) || written == 0) {
            break;
        }
        done += written;
    }
    return done;
}

void PlatCloseFile(PlatFile *file)
{
    Lock();
    if (file->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(file->handle);
        file->handle = INVALID_HANDLE_VALUE;
    }
    Unlock();
}

int PlatDeleteFile(const wchar_t *path)
{
    Lock();
    // A file of ours still open is closed first: opened without delete sharing, it would stay.
    PlatFile *ours = NULL;
    for (PlatFile &f : g_files) {
        if (f.path[0] != L'\0' && _wcsicmp(f.path, path) == 0) {
            ours = &f;
            if (f.handle != INVALID_HANDLE_VALUE) {
                CloseHandle(f.handle);
                f.handle = INVALID_HANDLE_VALUE;
            }
        }
    }
    BOOL deleted = DeleteFileW(path);
    if (deleted && ours != NULL) {
        ours->path[0] = L'\0';
    }
    // The private folder goes with the last file in it.
    size_t folderLength = wcslen(g_folder);
    if (deleted && folderLength > 0 && _wcsnicmp(path, g_folder, folderLength) == 0 &&
        wcschr(path + folderLength, L'\\') == NULL) {
        RemoveFolderLocked();
    }
    Unlock();
    return deleted != 0;
}

void PlatWinRemoveTempFiles(void)
{
    Lock();
    g_closing = true;
    for (PlatFile &f : g_files) {
        if (f.path[0] == L'\0') {
            continue;
        }
        if (f.handle != INVALID_HANDLE_VALUE) {
            CloseHandle(f.handle);
            f.handle = INVALID_HANDLE_VALUE;
        }
        if (DeleteFileW(f.path)) {
            f.path[0] = L'\0';
        }
    }
    RemoveFolderLocked();
    Unlock();
}
