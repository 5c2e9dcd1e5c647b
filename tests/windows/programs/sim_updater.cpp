// kx28t-sim-updater [ARGUMENTS...]
//
// Stands in for kx28t-update.exe where a deployment recipe runs it: runs the command line in the
// environment variable KX28T_SIM_COMMAND (a kx28t-sim.exe with its machine's options, ending in
// "--") followed by this program's own arguments, unchanged, with this program's standard handles,
// and exits with the child's exit status, all 32 bits. Exits with 125 when the child could not be
// started.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

#include "program_support.h"

int main()
{
    // This program's own arguments: its command line after the program's name.
    const wchar_t *p = GetCommandLineW();
    bool quoted = false;
    while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
        quoted = *p == L'"' ? !quoted : quoted;
        p++;
    }
    wchar_t prefix[4096];
    DWORD length = GetEnvironmentVariableW(L"KX28T_SIM_COMMAND", prefix, 4096);
    if (length == 0 || length >= 4096) {
        fwprintf(stderr, L"kx28t-sim-updater: KX28T_SIM_COMMAND is not set\n");
        return 125;
    }
    std::wstring commandLine = std::wstring(prefix) + p;

    DWORD status = 125;
    if (!winprog::RunChild(L"kx28t-sim-updater", commandLine, 0, &status)) {
        return 125;
    }
    return (int)status;
}
