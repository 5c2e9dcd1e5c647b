// Temporary folder and files of POSIX hosts: one private folder per run, files written through a
// fixed table of descriptors, and the folder removed with the last file in it (or at exit).
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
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

// The private folder of this run, with its trailing '/'; empty until created and after removal.
char g_tempFolder[kPathBytes];
bool g_tempCleanupRegistered;

void RemoveTempFolderLocked()
{
    if (g_tempFolder[0] != '\0') {
        // rmdir removes only an empty folder: files the run left behind keep it (and are visible).
        if (rmdir(g_tempFolder) == 0) {
            g_tempFolder[0] = '\0';
        }
    }
}

void RemoveTempFolder()
{
    pthread_mutex_lock(&g_lock);
    RemoveTempFolderLocked();
    pthread_mutex_unlock(&g_lock);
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

}  // namespace

namespace {

uint32_t GetTempPathLocked(uint32_t bufferLength, wchar_t *buffer)
{
    if (g_closing) {
        return 0;
    }
    // A folder removed behind the run's back is not used again: a new one is made.
    struct stat st;
    if (g_tempFolder[0] != '\0' && stat(g_tempFolder, &st) != 0) {
        g_tempFolder[0] = '\0';
    }
    if (g_tempFolder[0] == '\0') {
        // A fresh private folder (mode 0700) for this run, under TMPDIR or else /tmp.
        const char *base = getenv("TMPDIR");
        if (base == NULL || base[0] == '\0') {
            base = "/tmp";
        }
        size_t baseLength = strlen(base);
        while (baseLength > 1 && base[baseLength - 1] == '/') {
            baseLength--;
        }
        static const char kName[] = "/kx28t-XXXXXX";
        char folder[kPathBytes];
        // A folder whose path holds a quotation mark cannot be named on a quoted command line:
        // none is created under it.
        if (memchr(base, '"', baseLength) != NULL || baseLength + sizeof kName + 1 > sizeof folder) {
            return 0;
        }
        memcpy(folder, base, baseLength);
        memcpy(folder + baseLength, kName, sizeof kName);
        // Check the fit before creating anything, so a path that is too long leaves nothing behind.
        wchar_t wide[kPathBytes];
        uint32_t needed = 0;
        if (!PlatPosixUtf8ToWide(folder, wide, kPathBytes, &needed)) {
            return 0;
        }
        needed += 1;  // the trailing separator
        if (needed + 1 > bufferLength) {
            return needed + 1;
        }
        if (mkdtemp(folder) == NULL) {
            return 0;
        }
        size_t length = strlen(folder);
        folder[length] = '/';
        folder[length + 1] = '\0';
        memcpy(g_tempFolder, folder, length + 2);
        if (!g_tempCleanupRegistered) {
            g_tempCleanupRegistered = true;
            atexit(RemoveTempFolder);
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
        // A new file only: one that exists (planted, or left by another run) is not written.
        int fd = open(utf8, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            pthread_mutex_unlock(&g_lock);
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
    if (unlink(utf8) != 0) {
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
    size_t folderLength = strlen(g_tempFolder);
    if (folderLength > 0 && strncmp(utf8, g_tempFolder, folderLength) == 0 &&
        strchr(utf8 + folderLength, '/') == NULL) {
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
        if (unlink(f.path) == 0 || errno == ENOENT) {
            f.used = false;
        }
    }
    RemoveTempFolderLocked();
    pthread_mutex_unlock(&g_lock);
}
