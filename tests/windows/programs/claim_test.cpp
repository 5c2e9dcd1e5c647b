// kx28t-claim-test DEVICE [hold]: claims the drive of DEVICE ("\\.\E:") through the Windows device
// host, as the updater does, and prints one line: "taken", "held ERROR" or "failed ERROR" (the
// system's error code). With hold, it then prints where the claims live ("namespace" for the
// private namespace, "global" for the mutex Global\kx28t-update-L of a system without private
// namespaces) and keeps the claim until its standard input ends. Exit status 0 when taken, 1 when
// held, 2 when the claim failed, 64 for a usage error.
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "platform/device.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && wcscmp(argv[2], L"hold") != 0)) {
        fprintf(stderr, "usage: kx28t-claim-test DEVICE [hold]\n");
        return 64;
    }
    int claim = PlatClaimDrive(argv[1]);
    unsigned long error = PlatGetLastError();
    if (claim == PLAT_CLAIM_TAKEN) {
        printf("taken\n");
    } else {
        printf("%s %lu\n", claim == PLAT_CLAIM_HELD ? "held" : "failed", error);
    }
    if (claim == PLAT_CLAIM_TAKEN && argc == 3) {
        wchar_t global[40];
        swprintf(global, 40, L"Global\\kx28t-update-%lc", argv[1][4]);
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, global);
        printf("%s\n", mutex != NULL ? "global" : "namespace");
        fflush(stdout);
        char line[16];
        while (fgets(line, sizeof(line), stdin) != NULL) {
        }
    }
    fflush(stdout);
    return claim == PLAT_CLAIM_TAKEN ? 0 : claim == PLAT_CLAIM_HELD ? 1 : 2;
}
