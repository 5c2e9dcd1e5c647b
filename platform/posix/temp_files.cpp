// Temporary folder and files of POSIX hosts: one private folder per run, locked by the run while
// it lives, files written through a fixed table of descriptors, and the folder removed with the
// last file in it (or at exit; after a killed run, by the next run: dead_runs.cpp).
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <wchar.h>

#include "platform/hooks.h"
#include "platform/posix/posix.h"

namespace {

// Taken by every function here: an interruption removes the files from another thread.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_closing;  // interrupted: nothing new is created any more

// The private folder of this run: its path with the trailing '/' (empty until created and after
// removal), a descriptor on it and one on the folder that holds it. Every file of the run is made,
// opened and removed relative to the folder's descriptor, so a folder renamed or replaced behind
// the run's back is never looked up by its path again.
char g_tempFolder[kPathBytes];
int g_folderFd = -1;
int g_baseFd = -1;
char g_folderName[16];  // "kx28t-XXXXXX"
bool g_tempCleanupRegistered;

void ForgetTempFolderLocked()
{
    if (g_folderFd >= 0) {
        close(g_folderFd);
    }
    if (g_baseFd >= 0) {
        close(g_baseFd);
    }
    g_folderFd = -1;
    g_baseFd = -1;
    g_tempFolder[0] = '\0';
    g_folderName[0] = '\0';
}

void RemoveTempFolderLocked()
{
    if (g_folderFd < 0) {
        return;
    }
    // Only the folder this run made is removed, and only when it is empty (files the run left
    // behind keep it, and are visible). A folder put in its place keeps its name, and the run's own
    // stays in use where it was moved.
    struct stat ours;
    struct stat named;
    if (fstat(g_folderFd, &ours) != 0 || ours.st_nlink == 0) {
        ForgetTempFolderLocked();
        return;
    }
    if (fstatat(g_baseFd, g_folderName, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == ours.st_dev &&
        named.st_ino == ours.st_ino && unlinkat(g_baseFd, g_folderName, AT_REMOVEDIR) == 0) {
        ForgetTempFolderLocked();
    }
}

void RemoveTempFolder()
{
    pthread_mutex_lock(&g_lock);
    RemoveTempFolderLocked();
    pthread_mutex_unlock(&g_lock);
}

// The file name inside the private folder that path names, or NULL when path is not directly in it.
const char *NameInTempFolderLocked(const char *path)
{
    size_t folderLength = strlen(g_tempFolder);
    if (g_folderFd < 0 || folderLength == 0 || strncmp(path, g_tempFolder, folderLength) != 0) {
        return NULL;
    }
    const char *name = path + folderLength;
    if (name[0] == '\0' || strchr(name, '/') != NULL || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return NULL;
    }
    return name;
}

void DebugLine(const char *format, const char *text, const char *reason)
{
    char line[kPathBytes];
    snprintf(line, sizeof line, format, text, reason);
    wchar_t wide[kPathBytes];
    uint32_t length = 0;
    if (PlatPosixUtf8ToWide(line, wide, kPathBytes, &length)) {
        PlatDebugOutput(wide);
    } else {
        PlatDebugOutput(L"PlatGetTempPath: a temporary folder is not used (its path is not valid UTF-8)\n");
    }
}

// Opens folder (its path without trailing '/') when it may hold the private folder: a directory,
// not a symbolic link, owned by root or by the effective user, and not writable by group or others
// unless it is sticky (then nobody but a file's owner can rename or remove it). Otherwise -1,
// *reason says why and *missing whether there is no such folder at all.
int OpenTrustedFolder(const char *folder, const char **reason, char *reasonBuffer, size_t reasonSize,
                      bool *missing)
{
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    *missing = fd < 0 && errno == ENOENT;
    if (fd < 0) {
        struct stat st;
        if (errno != ENOENT && lstat(folder, &st) == 0 && S_ISLNK(st.st_mode)) {
            *reason = "it is a symbolic link";
        } else {
            *reason = strerror(errno);
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *reason = strerror(errno);
        close(fd);
        return -1;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        snprintf(reasonBuffer, reasonSize, "it is owned by uid %lu", (unsigned long)st.st_uid);
        *reason = reasonBuffer;
        close(fd);
        return -1;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        *reason = "others can write to it and it is not sticky";
        close(fd);
        return -1;
    }
    return fd;
}

// Makes the private folder "kx28t-XXXXXX" (mode 0700) in the folder of baseFd and opens it; the
// new folder must be a directory owned by the effective user with mode 0700, or it is not used and
// is removed. The mode is set explicitly: a umask must not take the owner's rights (0177 would
// leave a folder nobody can enter). false when none could be made.
bool MakePrivateFolderLocked(int baseFd, char *name, int *folderFd)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char draw[6];
        if (getrandom(draw, sizeof draw, 0) != (ssize_t)sizeof draw) {
            return false;
        }
        memcpy(name, "kx28t-", 6);
        for (size_t i = 0; i < sizeof draw; i++) {
            name[6 + i] = kLetters[draw[i] % (sizeof kLetters - 1)];
        }
        name[12] = '\0';
        if (mkdirat(baseFd, name, 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        // The folder holding it is trusted (OpenTrustedFolder): nobody else can rename or replace
        // the new name, so setting its mode by name changes the folder just made.
        int error = EPERM;
        int fd = -1;
        if (fchmodat(baseFd, name, 0700, 0) != 0) {
            error = errno;
        } else {
            fd = openat(baseFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            error = fd < 0 ? errno : EPERM;
        }
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 07777) == 0700) {
            // The lock that tells other runs this one lives. Another run that found the new folder
            // unlocked first takes it as a dead run's and removes it: then another name is drawn.
            if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
                close(fd);
                continue;
            }
            *folderFd = fd;
            return true;
        }
        if (fd >= 0) {
            close(fd);
        }
        unlinkat(baseFd, name, AT_REMOVEDIR);
        errno = error;
        return false;
    }
    errno = EEXIST;
    return false;
}

}  // namespace

// A file made by PlatCreateFile, from its creation until it is deleted.
struct PlatFile {
    bool used;
    int fd;  // -1 once closed
    char path[kPathBytes];
};

namespace {

PlatFile g_files[8];

// Opens path with flags (and mode for a new file), relative to the private folder's descriptor when
// it names a file directly in it. A symbolic link is never followed there.
int OpenPathLocked(const char *path, int flags, mode_t mode)
{
    const char *name = NameInTempFolderLocked(path);
    if (name != NULL) {
        return openat(g_folderFd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    return open(path, flags | O_CLOEXEC, mode);
}

int UnlinkPathLocked(const char *path)
{
    const char *name = NameInTempFolderLocked(path);
    if (name != NULL) {
        return unlinkat(g_folderFd, name, 0);
    }
    return unlink(path);
}

uint32_t GetTempPathLocked(uint32_t bufferLength, wchar_t *buffer)
{
    if (g_closing) {
        return 0;
    }
    // A folder removed behind the run's back is not used again: a new one is made.
    struct stat st;
    if (g_folderFd >= 0 && (fstat(g_folderFd, &st) != 0 || st.st_nlink == 0)) {
        ForgetTempFolderLocked();
    }
    if (g_folderFd < 0) {
        // A fresh private folder for this run, under TMPDIR when that folder can be trusted, else
        // under /tmp when that one can.
        const char *base = getenv("TMPDIR");
        bool fromEnvironment = base != NULL && base[0] != '\0';
        char baseBuffer[kPathBytes];
        char reasonBuffer[64];
        const char *reason = "";
        int baseFd = -1;
        bool missing = false;
        if (fromEnvironment) {
            size_t baseLength = strlen(base);
            while (baseLength > 1 && base[baseLength - 1] == '/') {
                baseLength--;
            }
            if (baseLength >= sizeof baseBuffer) {
                PlatDebugOutput(L"PlatGetTempPath: TMPDIR is too long\n");
                return 0;
            }
            memcpy(baseBuffer, base, baseLength);
            baseBuffer[baseLength] = '\0';
            baseFd = OpenTrustedFolder(baseBuffer, &reason, reasonBuffer, sizeof reasonBuffer, &missing);
            if (missing) {
                // A TMPDIR that does not exist is a mistake of the caller, not a folder to distrust.
                DebugLine("PlatGetTempPath: TMPDIR %s cannot be used: %s\n", baseBuffer, reason);
                return 0;
            }
            if (baseFd < 0) {
                DebugLine("PlatGetTempPath: TMPDIR %s is not used (%s); /tmp is used instead\n", baseBuffer,
                          reason);
            }
        }
        if (baseFd < 0) {
            strcpy(baseBuffer, "/tmp");
            baseFd = OpenTrustedFolder(baseBuffer, &reason, reasonBuffer, sizeof reasonBuffer, &missing);
            if (baseFd < 0) {
                DebugLine("PlatGetTempPath: %s is not used (%s); there is no temporary folder\n", baseBuffer,
                          reason);
                return 0;
            }
        }
        size_t baseLength = strlen(baseBuffer);
        static const char kName[] = "/kx28t-XXXXXX";
        char folder[kPathBytes];
        // A folder whose path holds a quotation mark cannot be named on a quoted command line:
        // none is created under it.
        if (memchr(baseBuffer, '"', baseLength) != NULL || baseLength + sizeof kName + 1 > sizeof folder) {
            close(baseFd);
            DebugLine("PlatGetTempPath: %s cannot hold the private folder (%s)\n", baseBuffer,
                      "its path holds a quotation mark or is too long");
            return 0;
        }
        memcpy(folder, baseBuffer, baseLength);
        memcpy(folder + baseLength, kName, sizeof kName);
        // Check the fit before creating anything, so a path that is too long leaves nothing behind.
        wchar_t wide[kPathBytes];
        uint32_t needed = 0;
        if (!PlatPosixUtf8ToWide(folder, wide, kPathBytes, &needed)) {
            close(baseFd);
            PlatDebugOutput(L"PlatGetTempPath: the temporary folder's path is not valid UTF-8\n");
            return 0;
        }
        needed += 1;  // the trailing separator
        if (needed + 1 > bufferLength) {
            close(baseFd);
            return needed + 1;
        }
        // What killed runs of this user left there goes first.
        PlatPosixRemoveDeadRunFolders(baseFd);
        char name[16];
        int folderFd = -1;
        if (!MakePrivateFolderLocked(baseFd, name, &folderFd)) {
            int error = errno;
            close(baseFd);
            DebugLine("PlatGetTempPath: no private folder can be made in %s: %s\n", baseBuffer,
                      strerror(error));
            return 0;
        }
        size_t length = strlen(folder);
        memcpy(folder + length - 12, name, 12);
        folder[length] = '/';
        folder[length + 1] = '\0';
        memcpy(g_tempFolder, folder, length + 2);
        memcpy(g_folderName, name, 13);
        g_folderFd = folderFd;
        g_baseFd = baseFd;
        if (!g_tempCleanupRegistered) {
            g_tempCleanupRegistered = true;
            atexit(RemoveTempFolder);
        }
        PlatTempFolderHook hook = PlatCurrentTempFolderHook();
        if (hook != NULL) {
            PlatPosixUtf8ToWide(g_tempFolder, wide, kPathBytes, &needed);
            hook(wide);
        }
    }
    wchar_t wide[kPathBytes];
    uint32_t length = 0;
    if (!PlatPosixUtf8ToWide(g_tempFolder, wide, kPathBytes, &length)) {
        return 0;
    }
    if (length + 1 > bufferLength) {
        return length + 1;
    }
    wmemcpy(buffer, wide, length + 1);
    return length;
}

}  // namespace

uint32_t PlatGetTempPath(uint32_t bufferLength, wchar_t *buffer)
{
    pthread_mutex_lock(&g_lock);
    uint32_t length = GetTempPathLocked(bufferLength, buffer);
    pthread_mutex_unlock(&g_lock);
    return length;
}

int PlatPosixOpenForRun(const char *path)
{
    pthread_mutex_lock(&g_lock);
    int fd = OpenPathLocked(path, O_RDONLY, 0);
    pthread_mutex_unlock(&g_lock);
    return fd;
}

PlatFile *PlatCreateFile(const wchar_t *path)
{
    PlatPosixHoldIfInterrupted();
    char utf8[kPathBytes];
    if (!PlatPosixWideToUtf8(path, utf8, sizeof utf8)) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    pthread_mutex_lock(&g_lock);
    for (PlatFile &f : g_files) {
        if (f.used || g_closing) {
            continue;
        }
        // A new file only: one that exists (planted, or left by another run) is not written. Its
        // mode is set explicitly, whatever the umask: the owner reads it back (the verifier reads
        // the package); a program gets its execute permission when it is started.
        int fd = OpenPathLocked(utf8, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd >= 0 && fchmod(fd, 0600) != 0) {
            int error = errno;
            close(fd);
            UnlinkPathLocked(utf8);
            fd = -1;
            errno = error;
        }
        if (fd < 0) {
            int error = errno;
            pthread_mutex_unlock(&g_lock);
            DebugLine("PlatCreateFile: %s cannot be created: %s\n", utf8, strerror(error));
            errno = error;
            return NULL;
        }
        f.used = true;
        f.fd = fd;
        memcpy(f.path, utf8, strlen(utf8) + 1);
        pthread_mutex_unlock(&g_lock);
        return &f;
    }
    pthread_mutex_unlock(&g_lock);
    errno = g_closing ? EINTR : EMFILE;
    return NULL;
}

size_t PlatWriteFile(PlatFile *file, const void *data, size_t count)
{
    if (PlatWriteHook hook = PlatCurrentWriteHook()) {
        return hook(data, count);
    }
    const char *p = (const char *)data;
    size_t done = 0;
    while (done < count) {
        ssize_t n = write(file->fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        done += (size_t)n;
    }
    return done;
}

void PlatCloseFile(PlatFile *file)
{
    pthread_mutex_lock(&g_lock);
    if (file->fd >= 0) {
        close(file->fd);
        file->fd = -1;
    }
    pthread_mutex_unlock(&g_lock);
}

int PlatDeleteFile(const wchar_t *path)
{
    char utf8[kPathBytes];
    if (!PlatPosixWideToUtf8(path, utf8, sizeof utf8)) {
        return 0;
    }
    pthread_mutex_lock(&g_lock);
    if (UnlinkPathLocked(utf8) != 0) {
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    for (PlatFile &f : g_files) {
        if (f.used && strcmp(f.path, utf8) == 0) {
            if (f.fd >= 0) {
                close(f.fd);
            }
            f.fd = -1;
            f.used = false;
        }
    }
    // The private temporary folder goes with the last file in it.
    if (NameInTempFolderLocked(utf8) != NULL) {
        RemoveTempFolderLocked();
    }
    pthread_mutex_unlock(&g_lock);
    return 1;
}

void PlatPosixRemoveTempFiles()
{
    pthread_mutex_lock(&g_lock);
    g_closing = true;
    for (PlatFile &f : g_files) {
        if (!f.used) {
            continue;
        }
        if (f.fd >= 0) {
            close(f.fd);
            f.fd = -1;
        }
        if (UnlinkPathLocked(f.path) == 0 || errno == ENOENT) {
            f.used = false;
        }
    }
    RemoveTempFolderLocked();
    pthread_mutex_unlock(&g_lock);
}
