// Temporary folder and files of POSIX hosts: one private folder per run, files written through a
// fixed table of descriptors, and the folder removed with the last file in it (or at exit).
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <wchar.h>

#include "platform/posix/posix.h"

namespace {

// The private folder of this run, with its trailing '/'; empty until created and after removal.
char g_tempFolder[kPathBytes];
bool g_tempCleanupRegistered;

void RemoveTempFolder()
{
    if (g_tempFolder[0] != '\0') {
        // rmdir removes only an empty folder: files the run left behind keep it (and are visible).
        if (rmdir(g_tempFolder) == 0) {
            g_tempFolder[0] = '\0';
        }
    }
}

}  // namespace

struct PlatFile {
    int fd;  // -1 while the slot is free
};

namespace {

PlatFile g_files[8] = {{-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}, {-1}};

}  // namespace

uint32_t PlatGetTempPath(uint32_t bufferLength, wchar_t *buffer)
{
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

PlatFile *PlatCreateFile(const wchar_t *path)
{
    char utf8[kPathBytes];
    if (!PlatPosixWideToUtf8(path, utf8, sizeof utf8)) {
        errno = ENAMETOOLONG;
        return NULL;
    }
    for (PlatFile &f : g_files) {
        if (f.fd < 0) {
            int fd = open(utf8, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) {
                return NULL;
            }
            f.fd = fd;
            return &f;
        }
    }
    errno = EMFILE;
    return NULL;
}

size_t PlatWriteFile(PlatFile *file, const void *data, size_t count)
{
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
    close(file->fd);
    file->fd = -1;
}

int PlatDeleteFile(const wchar_t *path)
{
    char utf8[kPathBytes];
    if (!PlatPosixWideToUtf8(path, utf8, sizeof utf8)) {
        return 0;
    }
    if (unlink(utf8) != 0) {
        return 0;
    }
    // The private temporary folder goes with the last file in it.
    size_t folderLength = strlen(g_tempFolder);
    if (folderLength > 0 && strncmp(utf8, g_tempFolder, folderLength) == 0 &&
        strchr(utf8 + folderLength, '/') == NULL) {
        RemoveTempFolder();
    }
    return 1;
}
