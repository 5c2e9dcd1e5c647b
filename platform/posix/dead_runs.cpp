// The private folders that killed runs left: found by name in the folder that holds the run's own,
// proved dead by the lock their run no longer holds, and removed without following a link.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/posix.h"

namespace {

// Sub-folders below a dead run's folder are removed this deep at most (a run makes none).
enum { MAX_DEPTH = 4 };

// Removes everything inside the folder of fd (which stays open), never following a link: a link is
// removed as a name. false when something could not be removed.
bool EmptyFolder(int fd, int depth)
{
    int listFd = dup(fd);
    DIR *dir = listFd >= 0 ? fdopendir(listFd) : NULL;
    if (dir == NULL) {
        if (listFd >= 0) {
            close(listFd);
        }
        return false;
    }
    rewinddir(dir);
    bool emptied = true;
    for (struct dirent *entry = readdir(dir); entry != NULL; entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        struct stat st;
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            emptied = false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            emptied = unlinkat(fd, name, 0) == 0 && emptied;
            continue;
        }
        int sub = depth < MAX_DEPTH ? openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        bool subEmptied = sub >= 0 && EmptyFolder(sub, depth + 1);
        if (sub >= 0) {
            close(sub);
        }
        emptied = subEmptied && unlinkat(fd, name, AT_REMOVEDIR) == 0 && emptied;
    }
    closedir(dir);
    return emptied;
}

// Removes the folder name in baseFd when it is a private folder of this user's whose run is gone.
void RemoveIfDead(int baseFd, const char *name)
{
    struct stat named;
    if (fstatat(baseFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
        named.st_uid != geteuid() || (named.st_mode & 07777) != 0700) {
        return;
    }
    int fd = openat(baseFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat opened;
    // The run that made the folder holds this lock as long as it lives.
    if (fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
        opened.st_uid == geteuid() && (opened.st_mode & 07777) == 0700 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        EmptyFolder(fd, 0)) {
        unlinkat(baseFd, name, AT_REMOVEDIR);
    }
    close(fd);
}

}  // namespace

bool PlatPosixIsRunFolderName(const char *name)
{
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return strncmp(name, "kx28t-", 6) == 0 && strlen(name) == 12 && strspn(name + 6, kLetters) == 6;
}

void PlatPosixRemoveDeadRunFolders(int baseFd)
{
    int listFd = dup(baseFd);
    DIR *dir = listFd >= 0 ? fdopendir(listFd) : NULL;
    if (dir == NULL) {
        if (listFd >= 0) {
            close(listFd);
        }
        return;
    }
    rewinddir(dir);
    for (struct dirent *entry = readdir(dir); entry != NULL; entry = readdir(dir)) {
        if (PlatPosixIsRunFolderName(entry->d_name)) {
            RemoveIfDead(baseFd, entry->d_name);
        }
    }
    closedir(dir);
}
