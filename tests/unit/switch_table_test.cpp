// The command line as the switch table takes it: what each argument sets, which command lines are
// refused whole, the help built from the table, and the exit statuses the help and the
// administrators' reference list.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hooks.h"
#include "updater/updater.h"

namespace {

std::wstring g_console;

void Capture(const wchar_t *text, uint32_t length) { g_console.append(text, length); }

// Parses args (nullptr: an argument that could not be converted) into fresh Switches and returns
// what was printed.
std::wstring Parse(const std::vector<const wchar_t *> &args)
{
    Switches = UpdaterOptions{};
    g_console.clear();
    PlatSetConsoleHook(Capture);
    ParseArguments((int)args.size(), args.data());
    PlatSetConsoleHook(nullptr);
    return g_console;
}

std::vector<std::wstring> Lines(const std::wstring &text)
{
    std::vector<std::wstring> lines;
    std::wstringstream in(text);
    for (std::wstring line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(SwitchTable, WhatEachCommandLineSets)
{
    struct Case {
        const char *name;
        std::vector<const wchar_t *> args;
        uint8_t quiet, check, version, help;
        wchar_t drive;
        const wchar_t *log;
    };
    const Case cases[] = {
        {"nothing", {}, 0, 0, 0, 0, 0, nullptr},
        {"both forms", {L"/quiet", L"--check"}, 1, 1, 0, 0, 0, nullptr},
        {"names without regard to case", {L"/QUIET", L"--Check", L"/VeRsIoN", L"--HELP"}, 1, 1, 1, 1, 0, nullptr},
        {"/? and /help", {L"/?"}, 0, 0, 0, 1, 0, nullptr},
        {"the log's value whatever it looks like", {L"/LOG", L"--check"}, 0, 0, 0, 0, 0, L"--check"},
        {"a drive letter in lower case with its colon", {L"--drive", L"f:"}, 0, 0, 0, 0, L'F', nullptr},
        {"a drive letter alone", {L"/Drive", L"Z"}, 0, 0, 0, 0, L'Z', nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring printed = Parse(c.args);
        EXPECT_EQ(printed, L"");
        EXPECT_EQ(Switches.refused, 0);
        EXPECT_EQ(Switches.quiet, c.quiet);
        EXPECT_EQ(Switches.check, c.check);
        EXPECT_EQ(Switches.version, c.version);
        EXPECT_EQ(Switches.help, c.help);
        EXPECT_EQ(Switches.drive, c.drive);
        EXPECT_EQ(Switches.log == nullptr ? std::wstring(L"(none)") : std::wstring(Switches.log),
                  c.log == nullptr ? std::wstring(L"(none)") : std::wstring(c.log));
    }
}

// Each argument that cannot be taken is reported on a line of its own, naming it (and no other
// argument takes its place); the command line is refused.
TEST(SwitchTable, ArgumentsThatCannotBeTaken)
{
    struct Case {
        const char *name;
        std::vector<const wchar_t *> args;
        std::vector<std::wstring> reports;
    };
    const Case cases[] = {
        {"a word", {L"extra"}, {L"不明な引数です: extra"}},
        {"an unknown switch and a single dash", {L"/bogus", L"-q"}, {L"不明な引数です: /bogus", L"不明な引数です: -q"}},
        {"a switch name with more after it", {L"/quieter"}, {L"不明な引数です: /quieter"}},
        {"a name that only differs beyond ASCII case", {L"/qu\u0130et"}, {L"不明な引数です: /qu\u0130et"}},
        {"/log without its value", {L"/quiet", L"/log"}, {L"値がありません: /log"}},
        {"/drive without its value", {L"/drive"}, {L"値がありません: /drive"}},
        {"/drive with two letters", {L"/drive", L"EF:", L"/check"}, {L"値が正しくありません: /drive EF:"}},
        {"/drive with a digit", {L"--drive", L"1:"}, {L"値が正しくありません: --drive 1:"}},
        {"an argument that could not be converted keeps its place",
         {L"--log", nullptr, L"--check"},
         {L"文字に変換できない引数です: #2"}},
        {"several at once", {nullptr, L"/x", L"/check"}, {L"文字に変換できない引数です: #1", L"不明な引数です: /x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring printed = Parse(c.args);
        EXPECT_EQ(Lines(printed), c.reports);
        EXPECT_EQ(Switches.refused, 1);
        EXPECT_EQ(Switches.log, nullptr) << "a later argument moved into the log's place";
        EXPECT_EQ(Switches.drive, 0);
    }
}

// The help is the table: the usage line names every switch, then one line for each row that names
// its switch, the line on the two forms, then one line for each exit status.
TEST(SwitchTable, TheHelpHoldsEveryRow)
{
    g_console.clear();
    PlatSetConsoleHook(Capture);
    PrintHelp();
    PlatSetConsoleHook(nullptr);
    const std::vector<std::wstring> lines = Lines(g_console);
    ASSERT_EQ(lines.size(), (size_t)(1 + SwitchRowCount + 2 + ExitStatusRowCount)) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(L"使い方: kx28t-update ", 0), 0u);
    for (int i = 0; i < SwitchRowCount; i++) {
        const SwitchRow &row = SwitchRows[i];
        const std::wstring &line = lines[1 + i];
        for (const char *name : row.names) {
            if (name == nullptr) {
                continue;
            }
            SCOPED_TRACE(name);
            const std::wstring wide(name, name + std::char_traits<char>::length(name));
            const bool inUsage = lines[0].find(L"/" + wide) != std::wstring::npos ||
                                 lines[0].find(L"--" + wide) != std::wstring::npos;
            EXPECT_TRUE(inUsage) << "the usage line does not name it";
            const bool inLine =
                line.find(L"/" + wide) != std::wstring::npos || line.find(L"--" + wide) != std::wstring::npos;
            EXPECT_TRUE(inLine) << "help line " << i + 1 << " does not name it";
        }
        EXPECT_EQ(line.rfind(L"  ", 0), 0u);
    }
    EXPECT_EQ(lines[1 + SwitchRowCount + 1], L"終了ステータス:");
    for (int i = 0; i < ExitStatusRowCount; i++) {
        const std::wstring &line = lines[1 + SwitchRowCount + 2 + i];
        EXPECT_EQ(std::stoi(line), ExitStatusRows[i].status) << "status line " << i;
    }
}

// The administrators' reference and the help list the same statuses: the first column of the
// table in "Exit status".
TEST(SwitchTable, TheStatusesAreThoseOfTheReference)
{
    std::ifstream in(KX28T_SOURCE_DIR "/docs/administrators.md");
    ASSERT_TRUE(in);
    std::vector<int> documented;
    bool inSection = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            inSection = line.rfind("## Exit status", 0) == 0;
            continue;
        }
        if (inSection && line.size() > 2 && line[0] == '|' && line[2] >= '0' && line[2] <= '9') {
            documented.push_back(std::stoi(line.substr(2)));
        }
    }
    std::vector<int> listed;
    for (int i = 0; i < ExitStatusRowCount; i++) {
        listed.push_back(ExitStatusRows[i].status);
    }
    EXPECT_EQ(listed, documented);
}

TEST(SwitchTable, TheLogNamesEverySwitchGiven)
{
    struct Case {
        std::vector<const wchar_t *> args;
        const char *named;
    };
    const Case cases[] = {
        {{}, ""},
        {{L"/check", L"/quiet"}, " (/quiet) (/check)"},
        {{L"--Drive", L"e", L"/log", L"x.log"}, " (/log) (/drive E:)"},
        {{L"/quiet", L"/check", L"/log", L"x.log", L"/drive", L"D:"}, " (/quiet) (/check) (/log) (/drive D:)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.named);
        Parse(c.args);
        char named[128];
        DescribeSwitchesGiven(named, sizeof named);
        EXPECT_EQ(std::string(named), c.named);
    }
}

}  // namespace
