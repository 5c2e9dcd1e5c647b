// What the Windows test programs that run a command line share: reading their own command line a
// token at a time, and running a child with their standard handles.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

namespace winprog {

// The token at p as it stands (quotation marks removed); p moves past it and the blanks after it.
inline std::wstring NextToken(const wchar_t *&p)
{
    std::wstring token;
    bool quoted = false;
    while (*p != L'\0' && (quoted || (*p != L' ' && *p != L'\t'))) {
        if (*p == L'"') {
            quoted = !quoted;
        } else {
            token += *p;
        }
        p++;
    }
    while (*p == L' ' || *p == L'\t') {
        p++;
    }
    return token;
}

// Runs commandLine with this program's standard handles (a child given CREATE_NO_WINDOW has a
// console of its own, with its own input and output) and waits for it; *status is its exit status,
// all 32 bits. False, with a line naming `program` on standard error, when it cannot be started.
inline bool RunChild(const wchar_t *program, std::wstring commandLine, DWORD flags, DWORD *status)
{
    STARTUPINFOW si;
    PROCESS_INFORMATION pi;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = (flags & CREATE_NO_WINDOW) != 0 ? 0 : STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    ZeroMemory(&pi, sizeof(pi));
    if (!CreateProcessW(NULL, &commandLine[0], NULL, NULL, TRUE, flags, NULL, NULL, &si, &pi)) {
        fwprintf(stderr, L"%ls: cannot start %ls (error %lu)\n", program, commandLine.c_str(), GetLastError());
        return false;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, status);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}

}  // namespace winprog
