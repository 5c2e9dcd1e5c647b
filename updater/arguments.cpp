// The switches of the command line, as one table: each row names a switch, says whether it takes a
// value and how the value is checked, gives its part of the usage line and its help line, and what
// it sets in Switches. The command line is taken whole or not at all.

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "platform/process.h"
#include "updater/messages.h"
#include "updater/updater.h"

UpdaterOptions Switches;

const char UpdaterVersion[] = KX28T_UPDATER_VERSION;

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

static void TakeQuiet(const wchar_t *) { Switches.quiet = 1; }
static void TakeCheck(const wchar_t *) { Switches.check = 1; }
static void TakeLog(const wchar_t *value) { Switches.log = value; }
static void TakeDrive(const wchar_t *value) { Switches.drive = DriveLetterArgument(value); }
static void TakeVersion(const wchar_t *) { Switches.version = 1; }
static void TakeHelp(const wchar_t *) { Switches.help = 1; }

static int AnyText(const wchar_t *) { return 1; }
static int DriveLetterText(const wchar_t *value) { return DriveLetterArgument(value) != 0; }

// In the order of the help; the log's start line names the given ones in this order too.
const SwitchRow SwitchRows[] = {
    {{"quiet", NULL}, NULL, TakeQuiet, "[/quiet]",
     "  /quiet         "
     "\x83\x4c\x81\x5b\x93\xfc\x97\xcd\x82\xf0\x91\xd2\x82\xbd\x82\xb8\x82\xc9\x8e\xc0\x8d\x73\x82\xb5\x81\x41"
     "\x90\x69\x82\xdd\x8b\xef\x8d\x87\x82\xf0"
     "1\x8d\x73\x82\xb8\x82\xc2\x95\x5c\x8e\xa6\x82\xb5\x82\xdc\x82\xb7\x81\x42"},
    {{"check", NULL}, NULL, TakeCheck, "[/check]",
     "  /check         "
     "\x83\x68\x83\x89\x83\x43\x83\x75\x82\xf0\x92\xb2\x82\xd7\x81\x41\x83\x41\x83\x62\x83\x76\x83\x66\x81\x5b"
     "\x83\x67\x82\xaa\x95\x4b\x97\x76\x82\xa9\x82\xc7\x82\xa4\x82\xa9\x82\xf0"
     "1\x8d\x73\x82\xc5\x95\x5c\x8e\xa6\x82\xb5\x82\xdc\x82\xb7\x81\x42\x83\x68\x83\x89\x83\x43\x83\x75\x82"
     "\xc9\x82\xcd\x89\xbd\x82\xe0\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x82\xdc\x82\xb9\x82\xf1\x81\x42"},
    // The value is the next argument, whatever it looks like.
    {{"log", NULL}, AnyText, TakeLog, "[/log \x83\x74\x83\x40\x83\x43\x83\x8b]",
     "  /log \x83\x74\x83\x40\x83\x43\x83\x8b  "
     "\x8e\xc0\x8d\x73\x82\xcc\x8b\x4c\x98\x5e\x82\xf0\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xc9\x92\xc7\x8b\x4c"
     "\x82\xb5\x82\xdc\x82\xb7 (UTF-8)\x81\x42"},
    {{"drive", NULL}, DriveLetterText, TakeDrive, "[/drive X:]",
     "  /drive X:      \x83\x68\x83\x89\x83\x43\x83\x75 X: "
     "\x82\xf0\x83\x41\x83\x62\x83\x76\x83\x66\x81\x5b\x83\x67\x82\xb5\x82\xdc\x82\xb7 "
     "(\x8e\x77\x92\xe8\x82\xb5\x82\xc8\x82\xa2\x82\xc6\x82\xab\x82\xcd\x8d\xc5\x82\xe0\x8e\xe1\x82\xa2\x83"
     "\x68\x83\x89\x83\x43\x83\x75\x95\xb6\x8e\x9a)\x81\x42"},
    {{"version", NULL}, NULL, TakeVersion, "[--version]",
     "  --version      "
     "\x83\x6f\x81\x5b\x83\x57\x83\x87\x83\x93\x82\xf0\x95\x5c\x8e\xa6\x82\xb5\x82\xdc\x82\xb7\x81\x42"},
    {{"?", "help"}, NULL, TakeHelp, "[/? | --help]",
     "  /?, --help     "
     "\x82\xb1\x82\xcc\x83\x77\x83\x8b\x83\x76\x82\xf0\x95\x5c\x8e\xa6\x82\xb5\x82\xdc\x82\xb7\x81\x42"},
};
const int SwitchRowCount = (int)(sizeof(SwitchRows) / sizeof(SwitchRows[0]));

// Every status a run can end with, as the administrators' reference lists them.
const ExitStatusRow ExitStatusRows[] = {
    // "Updated, or nothing to do (/check: up to date)"
    {EXIT_UPDATED_OR_NOTHING_TO_DO,
     "\x8dX\x90V\x82\xaa\x8a\xae\x97\xb9\x81\x41\x82\xdc\x82\xbd\x82\xcd\x95s\x97v (/check: \x8d\xc5\x90V)"},
    // "Stopped before writing to the drive"
    {EXIT_REFUSED, "\x83h\x83\x89\x83\x43\x83u\x82\xc9\x8f\x91\x82\xab\x8d\x9e\x82\xde\x91O\x82\xc9\x92\x86\x8e~"},
    // "Failed after the download began"
    {EXIT_UPDATE_FAILED, "\x83_\x83\x45\x83\x93\x83\x8d\x81[\x83h\x8aJ\x8en\x8c\xe3\x82\xc9\x8e\xb8\x94s"},
    // "Interrupted"
    {EXIT_INTERRUPTED, "\x92\x86\x92\x66"},
    // "The command line could not be taken; nothing was done"
    {EXIT_COMMAND_LINE,
     "\x83R\x83}\x83\x93\x83h\x83\x89\x83\x43\x83\x93\x82\xf0\x8e\xf3\x82\xaf\x95t\x82\xaf\x82\xe7\x82\xea"
     "\x82\xb8\x81\x41\x89\xbd\x82\xe0\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1"},
    // "/check: an update applies"
    {EXIT_CHECK_UPDATE_APPLIES, "/check: \x83\x41\x83\x62\x83v\x83\x66\x81[\x83g\x82\xaa\x95K\x97v"},
    // "/check: no target drive"
    {EXIT_CHECK_NO_TARGET, "/check: \x91\xce\x8f\xdb\x83h\x83\x89\x83\x43\x83u\x82\xc8\x82\xb5"},
    // "/check: cannot tell"
    {EXIT_CHECK_CANNOT_TELL, "/check: \x94\xbb\x92\xe8\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1"},
    // "/quiet (Linux): a disc is inserted"
    {EXIT_RETRY_DISC_INSERTED,
     "/quiet (Linux): \x83\x66\x83\x42\x83X\x83N\x82\xaa\x91}\x93\xfc\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xe9"},
    // "/quiet (Linux): another update is running"
    {EXIT_RETRY_DRIVE_IN_USE,
     "/quiet (Linux): \x95\xca\x82\xcc\x83\x41\x83\x62\x83v\x83\x66\x81[\x83g\x82\xaa\x8e\xc0\x8ds\x92\x86"},
    // "/quiet (Windows): a disc is inserted, or another update is running"
    {EXIT_RETRY_LATER,
     "/quiet (Windows): \x83\x66\x83\x42\x83X\x83N\x82\xaa\x91}\x93\xfc\x82\xb3\x82\xea\x82\xc4\x82\xa2\x82\xe9"
     "\x81\x41\x82\xdc\x82\xbd\x82\xcd\x95\xca\x82\xcc\x83\x41\x83\x62\x83v\x83\x66\x81[\x83g\x82\xaa\x8e\xc0"
     "\x8ds\x92\x86"},
};
const int ExitStatusRowCount = (int)(sizeof(ExitStatusRows) / sizeof(ExitStatusRows[0]));

// "Usage:"
static const char UsageWord[] = "\x8e\x67\x82\xa2\x95\xfb:";
// "A switch can be given as /name or as --name."
static const char SwitchFormLine[] =
    "\x83\x58\x83\x43\x83\x62\x83\x60\x82\xcd /\x96\xbc\x91\x4f \x82\xc6 --\x96\xbc\x91\x4f "
    "\x82\xcc\x82\xc7\x82\xbf\x82\xe7\x82\xc5\x82\xe0\x8e\x77\x92\xe8\x82\xc5\x82\xab\x82\xdc\x82\xb7\x81\x42";
// "Exit status:"
static const char ExitStatusWord[] = "\x8fI\x97\xb9\x83X\x83\x65\x81[\x83^\x83X:";

void PrintUsageLine(void)
{
    PlatPrintA("%s kx28t-update", UsageWord);
    for (int i = 0; i < SwitchRowCount; i++)
        PlatPrintA(" %s", SwitchRows[i].usage);
    PlatPrintA("\n");
}

void PrintHelp(void)
{
    PrintUsageLine();
    for (int i = 0; i < SwitchRowCount; i++)
        PlatPrintA("%s\n", SwitchRows[i].help);
    PlatPrintA("%s\n%s\n", SwitchFormLine, ExitStatusWord);
    for (int i = 0; i < ExitStatusRowCount; i++)
        PlatPrintA("  %4d  %s\n", ExitStatusRows[i].status, ExitStatusRows[i].help);
}

// The name of a switch given as /name or --name; NULL for anything else.
static const wchar_t *SwitchName(const wchar_t *argument)
{
    if (argument[0] == L'/')
        return argument + 1;
    if (argument[0] == L'-' && argument[1] == L'-')
        return argument + 2;
    return NULL;
}

// Non-zero when given is name (lower-case ASCII) without regard to case.
static int SameName(const wchar_t *given, const char *name)
{
    for (;; given++, name++) {
        wchar_t c = *given;
        if (c >= L'A' && c <= L'Z')
            c = (wchar_t)(c - L'A' + L'a');
        if (c != (wchar_t)(unsigned char)*name)
            return 0;
        if (*name == '\0')
            return 1;
    }
}

static int FindSwitch(const wchar_t *name)
{
    for (int i = 0; i < SwitchRowCount; i++) {
        for (int n = 0; n < 2; n++) {
            if (SwitchRows[i].names[n] != NULL && SameName(name, SwitchRows[i].names[n]))
                return i;
        }
    }
    return -1;
}

static void Refuse(const char *message, const wchar_t *argument, const wchar_t *value)
{
    Switches.refused = 1;
    PlatPrintA("%s ", message);
    if (value != NULL)
        PlatPrintW(L"%ls %ls\n", argument, value);
    else
        PlatPrintW(L"%ls\n", argument);
}

static void RefuseNotText(int index)
{
    Switches.refused = 1;
    PlatPrintA("%s #%d\n", MsgArgumentNotText, index + 1);
}

void ParseArguments(int argc, const wchar_t *const *argv)
{
    for (int i = 0; i < argc; i++) {
        if (argv[i] == NULL) {
            RefuseNotText(i);
            continue;
        }
        const wchar_t *name = SwitchName(argv[i]);
        int row = name != NULL ? FindSwitch(name) : -1;
        if (row < 0) {
            Refuse(MsgUnknownArgument, argv[i], NULL);
            continue;
        }
        const SwitchRow *sw = &SwitchRows[row];
        const wchar_t *value = NULL;
        if (sw->valueCheck != NULL) {
            if (i + 1 >= argc) {
                Refuse(MsgMissingValue, argv[i], NULL);
                continue;
            }
            value = argv[++i];
            if (value == NULL) {
                RefuseNotText(i);
                continue;
            }
            if (!sw->valueCheck(value)) {
                Refuse(MsgBadValue, argv[i - 1], value);
                continue;
            }
        }
        sw->take(value);
        Switches.given |= 1u << row;
    }
}

void RefuseCommandLineTooLong(void)
{
    Switches.refused = 1;
    PlatPrintA("%s\n", MsgCommandLineTooLong);
}

void DescribeSwitchesGiven(char *buffer, size_t size)
{
    buffer[0] = '\0';
    for (int i = 0; i < SwitchRowCount; i++) {
        if ((Switches.given & (1u << i)) == 0)
            continue;
        char part[24];
        if (SwitchRows[i].take == TakeDrive)
            snprintf(part, sizeof part, " (/%s %c:)", SwitchRows[i].names[0], (char)Switches.drive);
        else
            snprintf(part, sizeof part, " (/%s)", SwitchRows[i].names[0]);
        if (strlen(buffer) + strlen(part) < size)
            strcat(buffer, part);
    }
}
