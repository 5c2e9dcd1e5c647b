// The private folders that killed runs left in the user's temporary folder: found by name, proved
// dead by the hold their run no longer has on them, and removed without following a link.
//
// A run holds its folder from its creation to its removal on a handle without delete sharing
// (temp_files_win.cpp); the system closes that handle when the process ends, however it ends. An
// open of the folder for deletion therefore fails with a sharing violation while its run lives,
// whatever became of the run's process id, and succeeds once the run is gone.
#define UNICODE 1
#define _UNICODE 1
#include <windows.h>
#include <aclapi.h>
#include <stdio.h>
#include <wchar.h>

#include "platform/win/win.h"

namespace {

// "kx28t-" and eight lower-case hex digits, as runs name their folders.
bool IsRunFolderName(const wchar_t *name)
{
    if (wcsncmp(name, L"kx28t-", 6) != 0 || wcslen(name) != 14) {
        return false;
    }
    for (const wchar_t *p = name + 6; *p != L'\0'; p++) {
        if (!((*p >= L'0' && *p <= L'9') || (*p >= L'a' && *p <= L'f'))) {
            return false;
        }
    }
    return true;
}

// Whether the object of handle is owned by the running user, or by the owner this user's new
// objects get (the Administrators group for an elevated administrator).
bool OwnedByThisUser(HANDLE handle)
{
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool ours = false;
    HANDLE token = NULL;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        BYTE user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
        BYTE newOwner[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_OWNER)];
        DWORD length = 0;
        ours = (GetTokenInformation(token, TokenUser, user, sizeof user, &length) &&
                EqualSid(owner, ((TOKEN_USER *)user)->User.Sid)) ||
               (GetTokenInformation(token, TokenOwner, newOwner, sizeof newOwner, &length) &&
                EqualSid(owner, ((TOKEN_OWNER *)newOwner)->Owner));
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return ours;
}

// Deletes the files directly in folder (links as names), listed through handle: a listing by name
// would open the folder again, which the handle's delete access does not share. false when
// anything stays.
bool DeleteFilesIn(HANDLE handle, const wchar_t *folder)
{
    // Aligned for the records the system writes into it.
    union {
        FILE_ID_BOTH_DIR_INFO first;
        BYTE bytes[16384];
    } listing;
    bool emptied = true;
    while (GetFileInformationByHandleEx(handle, FileIdBothDirectoryInfo, &listing, sizeof listing)) {
        const BYTE *at = listing.bytes;
        for (;;) {
            const FILE_ID_BOTH_DIR_INFO *entry = (const FILE_ID_BOTH_DIR_INFO *)at;
            wchar_t name[MAX_PATH + 1];
            size_t length = entry->FileNameLength / sizeof(wchar_t);
            if (length > MAX_PATH) {
                emptied = false;
            } else {
                wmemcpy(name, entry->FileName, length);
                name[length] = L'\0';
                wchar_t path[MAX_PATH + 1];
                bool dots = wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0;
                // A run makes no folders: a folder or a junction inside is left, and the folder with it.
                if (!dots && ((entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
                              swprintf(path, MAX_PATH + 1, L"%ls\\%ls", folder, name) < 0 || !DeleteFileW(path))) {
                    emptied = false;
                }
            }
            if (entry->NextEntryOffset == 0) {
                break;
            }
            at += entry->NextEntryOffset;
        }
    }
    return emptied && GetLastError() == ERROR_NO_MORE_FILES;
}

// Removes folder when it is a folder of this user's whose run is gone.
void RemoveIfDead(const wchar_t *folder)
{
    HANDLE handle = CreateFileW(folder, DELETE | FILE_LIST_DIRECTORY | READ_CONTROL | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (handle == INVALID_HANDLE_VALUE) {
        return;  // a live run's (a sharing violation), or not ours to open
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && OwnedByThisUser(handle) &&
        DeleteFilesIn(handle, folder)) {
        // Deleted through the handle that proved the run gone, when it closes, and only if empty.
        FILE_DISPOSITION_INFO disposition;
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(handle);
}

}  // namespace

void PlatWinRemoveDeadRunFolders(const wchar_t *base)
{
    wchar_t pattern[MAX_PATH + 1];
    if (swprintf(pattern, MAX_PATH + 1, L"%lskx28t-*", base) < 0) {
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern, &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        wchar_t folder[MAX_PATH + 1];
        if (IsRunFolderName(found.cFileName) && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
            swprintf(folder, MAX_PATH + 1, L"%ls%ls", base, found.cFileName) >= 0) {
            RemoveIfDead(folder);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
