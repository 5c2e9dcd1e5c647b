// The command line of the simulator programs: both take the target drive's options alike, describe
// them alike in their help, and refuse what they do not take with their own name, status 64 and a
// pointer to --help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace {

enum class Program { Sim, Tcmu };

struct OptionCase {
    const char *name;
    Program program;
    std::vector<std::string> args;
    std::string message;  // the usage error, without the program's name and the --help line
};

void PrintTo(const OptionCase &c, std::ostream *os)
{
    *os << c.name;
}

const char *ProgramName(Program p)
{
    return p == Program::Sim ? "kx28t-sim" : "kx28t-tcmu";
}

void PrintTo(Program p, std::ostream *os)
{
    *os << ProgramName(p);
}

// The built program; empty when this build has none.
std::string ProgramPath(Program p)
{
    if (p == Program::Sim) {
        return KX28T_SIM_EXE;
    }
#ifdef KX28T_TCMU_EXE
    return KX28T_TCMU_EXE;
#else
    return "";
#endif
}

class UsageError : public testing::TestWithParam<OptionCase> {};

TEST_P(UsageError, EndsWith64AndTheProgramsOwnMessage)
{
    const OptionCase &c = GetParam();
    const std::string path = ProgramPath(c.program);
    if (path.empty()) {
        GTEST_SKIP() << ProgramName(c.program) << " is not built here";
    }
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::ChildRun run = testing_support::RunProgram(argv);
    ASSERT_TRUE(run.started) << path;
    EXPECT_EQ(run.status, 64);
    const std::string name = ProgramName(c.program);
    EXPECT_EQ(run.err, name + ": " + c.message + "\nTry '" + name + " --help'.\n");
    EXPECT_EQ(run.out, "");
}

const OptionCase kUsageErrors[] = {
    {"SimUnknownOption", Program::Sim, {"--bogus"}, "unknown option \"--bogus\""},
    {"TcmuUnknownOption", Program::Tcmu, {"--bogus"}, "unknown option \"--bogus\""},
    {"SimOptionWithoutValue", Program::Sim, {"--state"}, "--state needs a value"},
    {"TcmuOptionWithoutValue", Program::Tcmu, {"--trace"}, "--trace needs a value"},
    {"SimEmptyProgressCount", Program::Sim, {"--progress", "1,,2"}, "bad --progress count \"\""},
    {"TcmuProgressCountOver32Bits", Program::Tcmu, {"--progress", "4294967296"},
     "bad --progress count \"4294967296\""},
    {"SimRevisionOfThreeCharacters", Program::Sim, {"--target-revision", "QM0"},
     "bad revision \"QM0\": expected 4 characters or 8 hex digits"},
    {"TcmuRevisionNotHex", Program::Tcmu, {"--target-revision", "0000000g"},
     "bad revision \"0000000g\": expected 4 characters or 8 hex digits"},
    {"SimFlashSecondsOverADay", Program::Sim, {"--flash-seconds", "86401"}, "bad --flash-seconds \"86401\""},
    {"TcmuFlashSecondsNegative", Program::Tcmu, {"--flash-seconds", "-1"}, "bad --flash-seconds \"-1\""},
    {"SimMalformedFaultRule", Program::Sim, {"--fail", "bogus"}, "bad fault rule \"bogus\": unknown rule"},
    {"TcmuMalformedFaultRule", Program::Tcmu, {"--fail", "bogus"}, "bad fault rule \"bogus\": unknown rule"},
    // An open that fails is the host's doing: the drive served to a kernel cannot do it.
    {"TcmuRefusesAHostFault", Program::Tcmu, {"--fail", "open:E=5"},
     "rule \"open:E=5\" is not something a drive does: only OP#N:check=..., OP#N:status=... and reset@N"},
    {"TcmuDelayOccurrenceNotANumber", Program::Tcmu, {"--delay", "12#x=5"}, "bad occurrence \"x\""},
    {"TcmuDelayOverAnHour", Program::Tcmu, {"--delay", "12#1=3600001"}, "bad delay \"3600001\""},
    {"SimTakesNoDelay", Program::Sim, {"--delay", "12#1=5"}, "unknown option \"--delay\""},
    {"TcmuTakesNoDrive", Program::Tcmu, {"--drive", "D:target"}, "unknown option \"--drive\""},
    // The options before the bad one were taken.
    {"SimAfterSharedOptions", Program::Sim, {"--disc", "--tray-open", "--flash-stuck", "--trace", "-", "--x"},
     "unknown option \"--x\""},
    {"TcmuAfterSharedOptions", Program::Tcmu, {"--disc", "--progress", "1,2", "--state", "s", "--x"},
     "unknown option \"--x\""},
};

INSTANTIATE_TEST_SUITE_P(Programs, UsageError, testing::ValuesIn(kUsageErrors),
                         [](const testing::TestParamInfo<OptionCase> &p) { return std::string(p.param.name); });

class Help : public testing::TestWithParam<Program> {};

TEST_P(Help, PrintsTheProgramsOwnTextAndEndsWith0)
{
    const std::string path = ProgramPath(GetParam());
    if (path.empty()) {
        GTEST_SKIP() << ProgramName(GetParam()) << " is not built here";
    }
    for (const char *option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        testing_support::ChildRun run = testing_support::RunProgram({path, "--disc", option, "--bogus"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind(std::string("Usage: ") + ProgramName(GetParam()) + " [OPTION]...\n", 0), 0u)
            << run.out.substr(0, 200);
        EXPECT_NE(run.out.find("  --help                this text\n"), std::string::npos);
        EXPECT_EQ(run.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Help, testing::Values(Program::Sim, Program::Tcmu),
                         [](const testing::TestParamInfo<Program> &p) {
                             return std::string(p.param == Program::Sim ? "Sim" : "Tcmu");
                         });

// The paragraph of usage in a help text: its line "  USAGE" and the lines that go on with it
// (indented to column 25); empty when the text has none.
std::string Paragraph(const std::string &help, const std::string &usage)
{
    const std::string head = "\n  " + usage;
    size_t at = help.find(head);
    while (at != std::string::npos && help[at + head.size()] != ' ' && help[at + head.size()] != '\n') {
        at = help.find(head, at + 1);
    }
    if (at == std::string::npos) {
        return "";
    }
    size_t end = help.find('\n', at + 1);
    while (end != std::string::npos && help.compare(end + 1, 24, std::string(24, ' ')) == 0) {
        end = help.find('\n', end + 1);
    }
    return help.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

// What both programs take is described in the same words; what only kx28t-sim takes (the machine
// and the host's faults) is not in kx28t-tcmu's help.
TEST(Help, BothProgramsDescribeWhatTheyShareAlike)
{
    const std::string tcmu = ProgramPath(Program::Tcmu);
    if (tcmu.empty()) {
        GTEST_SKIP() << "kx28t-tcmu is not built here";
    }
    const std::string simHelp = testing_support::RunProgram({ProgramPath(Program::Sim), "--help"}).out;
    const std::string tcmuHelp = testing_support::RunProgram({tcmu, "--help"}).out;
    for (const char *usage :
         {"--target-revision REV", "--disc", "--tray-open", "--flash-seconds S", "--flash-stuck", "--restart-not-ready S",
          "--restart-attention-lost", "--restart-flaps S", "--restart-old-firmware", "--progress N,N,...",
          "--state FILE", "--trace FILE", "--help", "OP#N:check=KK/AA/QQ", "OP#N:status=SS", "reset@N"}) {
        SCOPED_TRACE(usage);
        const std::string paragraph = Paragraph(simHelp, usage);
        EXPECT_NE(paragraph, "");
        EXPECT_EQ(Paragraph(tcmuHelp, usage), paragraph);
    }
    for (const char *usage : {"--drive L:KIND[:VENDOR:PRODUCT:REVISION]", "OP#N:ioctl=CODE", "open:L=CODE",
                              "vanish:L@N", "held:L", "claim:L=CODE", "signal:NAME@N"}) {
        SCOPED_TRACE(usage);
        EXPECT_NE(Paragraph(simHelp, usage), "");
        EXPECT_EQ(Paragraph(tcmuHelp, usage), "");
    }
}

}  // namespace
