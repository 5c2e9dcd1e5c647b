// Console of a Windows machine: formatted output, the tee of console texts, one key and the facts
// about standard input, the debugger output and a narrow argument's wide text.
//
// Console output goes one of two ways, chosen at every print:
// - Standard output is a console (GetConsoleMode succeeds on it): the text is shown as characters,
//   whatever the console's code page. Narrow code page 932 text is converted to UTF-16
//   (MultiByteToWideChar with code page 932) and, like wide text, written with WriteConsoleW.
// - Standard output is redirected (a file, a pipe): it receives exactly the bytes the product
//   formats. Standard output is switched to binary mode once (PlatProcessInit), so narrow code page
//   932 text goes out as it is and "\n" without an added "\r". Wide output is formatted with the wide
//   printf family and narrowed to the ANSI code page before it joins the same stdout stream, which
//   keeps narrow and wide output in the order they were printed.
#define UNICODE 1
#define _UNICODE 1
#include <windows.h>
#include <conio.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/hooks.h"
#include "platform/process.h"
#include "platform/win/win.h"

enum { WIDE_LINE_MAX = 1024, NARROW_LINE_MAX = 2048, CODE_PAGE_JAPANESE = 932 };

static PlatConsoleTee g_tee;

void PlatSetConsoleTee(PlatConsoleTee tee)
{
    g_tee = tee;
}

// Hands wide text to the tee in UTF-8.
static void TeeWide(const wchar_t *text, int length)
{
    PlatConsoleTee tee = g_tee;
    if (tee == NULL || length <= 0) {
        return;
    }
    char utf8[NARROW_LINE_MAX * 3];
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, (int)sizeof(utf8), NULL, NULL);
    if (bytes > 0) {
        tee(utf8, (size_t)bytes);
    }
}

// Non-zero when standard output is shown as characters: a console, or the hook standing in for one.
static int OutputIsConsole(void)
{
    DWORD mode = 0;
    return PlatCurrentConsoleHook() != NULL || GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// Shows wide text on the console (or hands it to the hook standing in for one).
static void WriteToConsole(const wchar_t *text, int length)
{
    PlatConsoleHook hook = PlatCurrentConsoleHook();
    if (hook != NULL) {
        hook(text, (uint32_t)length);
        return;
    }
    // Whatever the C runtime still holds was printed first.
    fflush(stdout);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (length > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(out, text, (DWORD)length, &written, NULL) || written == 0) {
            return;
        }
        text += written;
        length -= (int)written;
    }
}

void PlatPrintA(const char *format, ...)
{
    PlatWinHoldIfInterrupted();
    va_list args;

    va_start(args, format);
    if (g_tee != NULL) {
        va_list copy;
        va_copy(copy, args);
        char logged[NARROW_LINE_MAX];
        int n = vsnprintf(logged, sizeof(logged), format, copy);
        va_end(copy);
        wchar_t wide[NARROW_LINE_MAX];
        int units = n <= 0 ? 0
                           : MultiByteToWideChar(CODE_PAGE_JAPANESE, 0, logged, n < NARROW_LINE_MAX ? n : NARROW_LINE_MAX - 1,
                                                 wide, NARROW_LINE_MAX);
        TeeWide(wide, units);
    }
    if (!OutputIsConsole()) {
        vprintf(format, args);
        va_end(args);
        return;
    }
    char narrow[NARROW_LINE_MAX];
    int length = vsnprintf(narrow, sizeof(narrow), format, args);
    va_end(args);
    if (length < 0 || length >= NARROW_LINE_MAX) {
        narrow[NARROW_LINE_MAX - 1] = '\0';
        length = (int)strlen(narrow);
    }
    if (length == 0) {
        return;
    }
    // One UTF-16 unit at most for each byte of code page 932 text.
    wchar_t wide[NARROW_LINE_MAX];
    int units = MultiByteToWideChar(CODE_PAGE_JAPANESE, 0, narrow, length, wide, NARROW_LINE_MAX);
    if (units > 0) {
        WriteToConsole(wide, units);
    } else {
        // The system cannot convert code page 932: the bytes, as a redirected output gets them.
        fwrite(narrow, 1, (size_t)length, stdout);
    }
}

void PlatPrintW(const wchar_t *format, ...)
{
    PlatWinHoldIfInterrupted();
    wchar_t wide[WIDE_LINE_MAX];
    char narrow[WIDE_LINE_MAX * 2];
    va_list args;

    va_start(args, format);
    int length = vswprintf(wide, WIDE_LINE_MAX, format, args);
    va_end(args);
    if (length < 0 || length >= WIDE_LINE_MAX) {
        // Too long for the line buffer (MinGW's vswprintf answers the full length, others -1):
        // print what was formatted.
        wide[WIDE_LINE_MAX - 1] = L'\0';
        length = (int)wcslen(wide);
    }
    if (length == 0) {
        return;
    }
    TeeWide(wide, length);
    if (OutputIsConsole()) {
        WriteToConsole(wide, length);
        return;
    }
    int bytes = WideCharToMultiByte(CP_ACP, 0, wide, length, narrow, (int)sizeof(narrow), NULL, NULL);
    if (bytes > 0) {
        fwrite(narrow, 1, (size_t)bytes, stdout);
    }
}

int PlatGetKey(void)
{
    PlatWinHoldIfInterrupted();
    PlatKeyHook hook = PlatCurrentKeyHook();
    if (hook != NULL) {
        int key = hook();
        return PlatWinKeyWaitEnded() ? -1 : key;
    }
    if (PlatWinKeyWaitEnded()) {
        return -1;
    }
    fflush(stdout);
    // _getch reads the console's own input and ignores a redirected standard input; a key that
    // comes through a pipe or file is read from there instead, and its end answers EOF at once.
    DWORD mode = 0;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (GetConsoleMode(input, &mode)) {
        // Only a key pressed at the prompt answers it: keys typed before (during a long flash
        // write, say) are discarded.
        FlushConsoleInputBuffer(input);
        // The console's input, or the end of the wait that an interruption signals.
        HANDLE waits[2] = {input, PlatWinKeyWaitEndEvent()};
        DWORD count = waits[1] != NULL ? 2 : 1;
        while (!_kbhit()) {
            if (PlatWinKeyWaitEnded()) {
                return -1;
            }
            WaitForMultipleObjects(count, waits, FALSE, INFINITE);
            if (PlatWinKeyWaitEnded()) {
                return -1;
            }
        }
        return _getch();
    }
    return getchar();
}

PlatInputFacts PlatInputFactsNow(void)
{
    PlatInputFacts facts;
    PlatInputFactsHook hook = PlatCurrentInputFactsHook();
    if (hook != NULL) {
        facts = hook();
    } else {
        ZeroMemory(&facts, sizeof(facts));
        DWORD mode = 0;
        facts.console = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
        facts.consoleWindow = GetConsoleWindow() != NULL;
        DWORD sessionId = 0;
        facts.sessionId = ProcessIdToSessionId(GetCurrentProcessId(), &sessionId) ? (uint32_t)sessionId : 0;
    }
    facts.keyStandIn = PlatCurrentKeyHook() != NULL;
    return facts;
}

uint32_t PlatWideArgument(const char *argument, wchar_t *buffer, uint32_t bufferLength)
{
    int units = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, argument, -1, buffer, (int)bufferLength);
    return units > 0 ? (uint32_t)(units - 1) : 0;
}

void PlatDebugOutput(const wchar_t *text)
{
    PlatDebugHook hook = PlatCurrentDebugHook();
    if (hook != NULL) {
        hook(text);
    }
    OutputDebugStringW(text);
}

