// kx28t-winrun STATUSFILE COMMANDLINE...
//
// Runs COMMANDLINE (the rest of this program's own command line, passed on unchanged, quotes and
// all) with this program's standard handles, waits for it and writes its exit status, all 32 bits,
// in decimal to STATUSFILE. A Linux parent of Wine sees only the low 8 bits of a Windows exit status.
// This program exits with 0 when the child ran, 125 when it could not be started.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

// Skips one command-line token as the C runtime splits it (quoted or not) and the blanks after it.
static wchar_t *SkipToken(wchar_t *p)
{
    bool quoted = false;
    while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
        if (*p == L'"') {
            quoted = !quoted;
        }
        p++;
    }
    while (*p == L' ' || *p == L'\t') {
        p++;
    }
    return p;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        fwprintf(stderr, L"usage: kx28t-winrun STATUSFILE COMMANDLINE...\n");
        return 125;
    }
    wchar_t *commandLine = SkipToken(SkipToken(GetCommandLineW()));

    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    ZeroMemory(&pi, sizeof(pi));
    if (!CreateProcessW(NULL, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
        fwprintf(stderr, L"kx28t-winrun: cannot start %ls (error %lu)\n", commandLine, GetLastError());
        return 125;
    }
    DWORD status = 0;
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    FILE *out = _wfopen(argv[1], L"w");
    if (out == NULL) {
        fwprintf(stderr, L"kx28t-winrun: cannot write %ls\n", argv[1]);
        return 125;
    }
    fprintf(out, "%lu\n", (unsigned long)status);
    fclose(out);
    return 0;
}
