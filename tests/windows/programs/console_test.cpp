// The choice the Windows process services make for console output, seen from both sides:
// - with the console hook standing in for a console, every text reaches it as the characters a
//   console shows (narrow code page 932 text converted with code page 932, whatever the system's
//   ANSI code page; wide text unchanged) and no byte goes to standard output;
// - without it, standard output (a pipe here) receives the bytes: after the line "--- bytes" the
//   program prints the texts of kRedirected, which the test on the other side compares byte for byte.
//
// Prints a line for each case that failed, then "N of M failed", then the redirected texts.
#include <stdio.h>

#include <string>

#include "platform/hooks.h"
#include "platform/process.h"
#include "updater/messages.h"

namespace {

std::wstring g_console;  // what the stand-in console received since the case began
unsigned g_writes;

void Console(const wchar_t *text, uint32_t length)
{
    g_console.append(text, length);
    g_writes++;
}

struct Case {
    const char *name;
    void (*print)();
    const wchar_t *shown;
};

const Case kCases[] = {
    {"message and key prompt", [] { PlatPrintA("%s\n%s\n", MsgNoUpdateNeeded, MsgPressAnyKey); },
     L"\u30a2\u30c3\u30d7\u30c7\u30fc\u30c8\u306e\u5fc5\u8981\u306f\u3042\u308a\u307e\u305b\u3093\u3002"
     L"\u3053\u306e\u307e\u307e\u3054\u4f7f\u7528\u3044\u305f\u3060\u3051\u307e\u3059\u3002\n"
     L"\u4f55\u304b\u30ad\u30fc\u3092\u62bc\u3057\u3066\u304f\u3060\u3055\u3044\u3002\n"},
    {"message with a line feed inside", [] { PlatPrintA("%s", MsgDiscInserted); },
     L"\u30c7\u30a3\u30b9\u30af\u304c\u633f\u5165\u3055\u308c\u305f\u72b6\u614b\u3067\u306f\u66f8\u304d"
     L"\u63db\u3048\u3067\u304d\u307e\u305b\u3093\u3002\n\u53d6\u308a\u51fa\u3057\u3066\u304b\u3089"
     L"\u518d\u5ea6\u30a2\u30c3\u30d7\u30c7\u30fc\u30c8\u3092\u304a\u9858\u3044\u3057\u307e\u3059\u3002"},
    {"progress line", [] { PlatPrintA("FW Updating : %d %%\r", 42); }, L"FW Updating : 42 %\r"},
    // Single-byte katakana: code page 932 only (the ANSI code page would give other characters).
    {"half-width katakana", [] { PlatPrintA("%s", "\xb6\xc0\xb6\xc5 \xb1"); }, L"\uff76\uff80\uff76\uff85 \uff71"},
    {"device error text",
     [] { PlatPrintW(L"Error : %ls", L"DeviceIoControl Error: Error Code 5\nI can't issue Command through SPTI"); },
     L"Error : DeviceIoControl Error: Error Code 5\nI can't issue Command through SPTI"},
    // Wide text reaches a console whole, also where the ANSI code page has no such character.
    {"wide text outside the ANSI code page", [] { PlatPrintW(L"%ls %lc", L"\u5c71\u7530 \u0416", L'\u00e9'); },
     L"\u5c71\u7530 \u0416 \u00e9"},
};

std::string Units(const std::wstring &text)
{
    std::string out;
    char unit[8];
    for (wchar_t c : text) {
        snprintf(unit, sizeof unit, " %04x", (unsigned)c);
        out += unit;
    }
    return out;
}

}  // namespace

int main()
{
    PlatProcessInit();
    unsigned failed = 0;
    PlatSetConsoleHook(Console);
    for (const Case &c : kCases) {
        g_console.clear();
        g_writes = 0;
        c.print();
        if (g_console != c.shown || g_writes != 1) {
            failed++;
            printf("FAIL %s: %u writes,%s\n", c.name, g_writes, Units(g_console).c_str());
        }
    }
    PlatSetConsoleHook(NULL);
    printf("%u of %u failed\n--- bytes\n", failed, (unsigned)(sizeof(kCases) / sizeof(kCases[0])));
    PlatPrintA("%s\n", MsgPressAnyKey);
    PlatPrintW(L"Error : %ls", L"Error Code 5\nI can't issue Command through SPTI");
    PlatPrintA("FW Updating : %d %%\r", 42);
    fflush(stdout);
    return failed == 0 ? 0 : 1;
}
