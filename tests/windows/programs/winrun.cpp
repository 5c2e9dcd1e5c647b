// kx28t-winrun [-e NAME=VALUE]... [-f FLAGS] STATUSFILE COMMANDLINE...
//
// Runs COMMANDLINE (the rest of this program's own command line, passed on unchanged, quotes and
// all) with this program's standard handles and environment, after setting each NAME=VALUE in it;
// -f gives the process creation flags in hexadecimal (8 DETACHED_PROCESS: no console, the standard
// handles still this program's; 8000000 CREATE_NO_WINDOW: a console of its own without a window,
// whose input and output are the child's standard handles);
// waits for it and writes its exit status, all 32 bits, in decimal to STATUSFILE. (A Linux parent
// of Wine sees only the low 8 bits of a Windows exit status.) The options are taken from the raw
// command line with their quotation marks removed, so a value may end in a backslash.
// This program exits with 0 when the child ran, 125 when it could not be started.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

#include "program_support.h"

namespace {

using winprog::NextToken;

int Usage()
{
    fwprintf(stderr, L"usage: kx28t-winrun [-e NAME=VALUE]... [-f FLAGS] STATUSFILE COMMANDLINE...\n");
    return 125;
}

}  // namespace

int main()
{
    const wchar_t *p = GetCommandLineW();
    NextToken(p);  // this program
    std::wstring token = NextToken(p);
    while (token == L"-e") {
        std::wstring setting = NextToken(p);
        size_t equals = setting.find(L'=');
        if (equals == std::wstring::npos || equals == 0) {
            return Usage();
        }
        SetEnvironmentVariableW(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str());
        token = NextToken(p);
    }
    DWORD flags = 0;
    if (token == L"-f") {
        flags = wcstoul(NextToken(p).c_str(), NULL, 16);
        token = NextToken(p);
    }
    const std::wstring statusFile = token;
    if (statusFile.empty() || *p == L'\0') {
        return Usage();
    }
    std::wstring commandLine = p;

    DWORD status = 0;
    if (!winprog::RunChild(L"kx28t-winrun", commandLine, flags, &status)) {
        return 125;
    }

    FILE *out = _wfopen(statusFile.c_str(), L"w");
    if (out == NULL) {
        fwprintf(stderr, L"kx28t-winrun: cannot write %ls\n", statusFile.c_str());
        return 125;
    }
    fprintf(out, "%lu\n", (unsigned long)status);
    fclose(out);
    return 0;
}
