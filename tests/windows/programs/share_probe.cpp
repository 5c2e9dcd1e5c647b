// kx28t-share-probe FILE: opens FILE as another program would while someone else holds it, once for
// each kind of access, with every sharing mode allowed on its own side, and prints one line each:
// "read ok", "write ok", "delete ok", or the kind with the system's error code ("write 32": a
// sharing violation). Exit status 0, 64 for a usage error.
#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: kx28t-share-probe FILE\n");
        return 64;
    }
    const struct {
        const char *name;
        DWORD access;
    } kinds[] = {{"read", GENERIC_READ}, {"write", FILE_APPEND_DATA}, {"delete", DELETE}};
    for (const auto &kind : kinds) {
        HANDLE h = CreateFileW(argv[1], kind.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE) {
            printf("%s %lu\n", kind.name, GetLastError());
        } else {
            printf("%s ok\n", kind.name);
            CloseHandle(h);
        }
    }
    return 0;
}
