// kx28t-pipe-server NAME COMMANDLINE...
//
// Makes the named pipe \\.\pipe\NAME (inbound, one instance), waits for a client without blocking,
// runs COMMANDLINE (the rest of this program's command line, unchanged) with this program's
// standard handles, and once it has ended prints on standard output whether a client connected and
// how many bytes it wrote: "pipe: no client", or "pipe: client connected, N bytes". Exits with the
// child's exit status, or 125 when the pipe could not be made or the child not started.
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include <string>

#include "program_support.h"

using winprog::NextToken;

int main()
{
    const wchar_t *p = GetCommandLineW();
    NextToken(p);
    const std::wstring pipeName = L"\\\\.\\pipe\\" + NextToken(p);
    std::wstring commandLine = p;
    if (commandLine.empty()) {
        fwprintf(stderr, L"usage: kx28t-pipe-server NAME COMMANDLINE...\n");
        return 125;
    }
    HANDLE pipe = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, NULL);
    if (pipe == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"kx28t-pipe-server: cannot make %ls (error %lu)\n", pipeName.c_str(), GetLastError());
        return 125;
    }
    OVERLAPPED connect;
    ZeroMemory(&connect, sizeof(connect));
    connect.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    bool connected = false;
    if (!ConnectNamedPipe(pipe, &connect)) {
        connected = GetLastError() == ERROR_PIPE_CONNECTED;
    }

    DWORD status = 125;
    if (!winprog::RunChild(L"kx28t-pipe-server", commandLine, 0, &status)) {
        return 125;
    }

    DWORD ignored = 0;
    connected = connected || GetOverlappedResult(pipe, &connect, &ignored, FALSE);
    if (!connected) {
        printf("pipe: no client\n");
        return (int)status;
    }
    // Everything the client wrote is in the pipe's buffer by now (it has ended).
    DWORD available = 0;
    PeekNamedPipe(pipe, NULL, 0, NULL, &available, NULL);
    printf("pipe: client connected, %lu bytes\n", (unsigned long)available);
    return (int)status;
}
