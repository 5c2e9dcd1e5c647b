// The switches of the command line.

#include <stddef.h>
#include <wchar.h>

#include "platform/process.h"
#include "updater/messages.h"
#include "updater/updater.h"

UpdaterOptions Switches;

const char UpdaterVersion[] = KX28T_UPDATER_VERSION;

// The name of a switch given as /name or --name; NULL for anything else.
static const wchar_t *SwitchName(const wchar_t *argument)
{
    if (argument[0] == L'/')
        return argument + 1;
    if (argument[0] == L'-' && argument[1] == L'-')
        return argument + 2;
    return NULL;
}

static void ReportUnknown(const wchar_t *argument)
{
    PlatPrintA("%s ", MsgUnknownArgument);
    PlatPrintW(L"%ls\n", argument);
}

// A drive letter as "X:" or "X"; its upper case, 0 for anything else.
static wchar_t DriveLetterArgument(const wchar_t *text)
{
    wchar_t letter = text[0];
    if (letter >= L'a' && letter <= L'z')
        letter = (wchar_t)(letter - L'a' + L'A');
    if (letter < L'A' || letter > L'Z')
        return 0;
    if (text[1] == L'\0' || (text[1] == L':' && text[2] == L'\0'))
        return letter;
    return 0;
}

void ParseArguments(int argc, const wchar_t *const *argv)
{
    for (int i = 0; i < argc; i++) {
        const wchar_t *name = SwitchName(argv[i]);
        if (name == NULL) {
            ReportUnknown(argv[i]);
        } else if (PlatCompareSwitchNames(name, L"quiet") == 0) {
            Switches.quiet = 1;
        } else if (PlatCompareSwitchNames(name, L"check") == 0) {
            Switches.check = 1;
        } else if (PlatCompareSwitchNames(name, L"version") == 0) {
            Switches.version = 1;
        } else if (PlatCompareSwitchNames(name, L"help") == 0 ||
                   (argv[i][0] == L'/' && wcscmp(name, L"?") == 0)) {
            Switches.help = 1;
        } else if (PlatCompareSwitchNames(name, L"log") == 0) {
            // The value is the next argument, whatever it looks like.
            if (i + 1 >= argc) {
                ReportUnknown(argv[i]);
                continue;
            }
            Switches.log = argv[++i];
        } else if (PlatCompareSwitchNames(name, L"drive") == 0) {
            wchar_t letter = i + 1 < argc ? DriveLetterArgument(argv[i + 1]) : 0;
            if (letter == 0) {
                ReportUnknown(argv[i]);
                continue;
            }
            Switches.drive = letter;
            i++;
        } else {
            ReportUnknown(argv[i]);
        }
    }
}
