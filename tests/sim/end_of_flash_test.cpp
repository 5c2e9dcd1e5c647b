// The end of the flash write on simulated drives as they really behave after their restart: slow to
// become ready, their unit attention taken by someone else, a stray long write on a completion
// poll, a completion that keeps flapping, a restart on the old firmware. Each row gives the whole
// console, the exit status and the time from the commit to the last request.
#include <gtest/gtest.h>

#include <functional>

#include "harness.h"

using namespace simtest;

namespace {

// The default drive's 5-second flash write, polled every 500 ms from the commit.
const std::string kProgress =
    "FW Updating : 0 %\rFW Updating : 9 %\rFW Updating : 19 %\rFW Updating : 29 %\rFW Updating : 39 %\r"
    "FW Updating : 49 %\rFW Updating : 59 %\rFW Updating : 69 %\rFW Updating : 79 %\rFW Updating : 89 %\r";
const std::string kStart = kBanner + "Target Drive : VORTELIXBD-RE KX28T     QM03\n\n" + kProgress;
// Unattended, without the key prompt.
const std::string kCompletedQuiet = "FW Updating : 100 %\n\n" + kUpdateComplete + "\n\n" +
                                    "After FW Updating : VORTELIXBD-RE KX28T     QM04\n\n";
const std::string kCompleted = kCompletedQuiet + kPressAnyKey + "\n";
const std::string kFailed = kUpdateFailed + "\n" + kPressAnyKey + "\n";
// The same progress unattended: one line for each step.
const std::string kQuietProgress =
    "FW Updating : 0 %\nFW Updating : 9 %\nFW Updating : 19 %\nFW Updating : 29 %\nFW Updating : 39 %\n"
    "FW Updating : 49 %\nFW Updating : 59 %\nFW Updating : 69 %\nFW Updating : 79 %\nFW Updating : 89 %\n";

struct EndCase {
    const char *name;
    std::vector<std::string> args;
    std::function<std::string(const SimRun &)> console;  // the whole console
    int exitStatus;
    uint64_t minMs, maxMs;    // time from the commit to the last request
    const char *lastRequest;  // Request::Kind of the last request
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

std::function<std::string(const SimRun &)> Fixed(const std::string &text)
{
    return [text](const SimRun &) { return text; };
}

const std::vector<EndCase> &EndRows()
{
    static const std::vector<EndCase> rows = {
        // The restart at 5 s is reported as a unit attention, then the read is answered 02/04/01
        // every 100 ms until the drive is ready.
        {"ReadyThreeSecondsAfterTheRestart",
         {"--restart-not-ready", "3"},
         Fixed(kStart + kCompleted),
         0,
         8000,
         8000,
         "12"},
        // Unattended, the last step's line is followed by the 100 % line once.
        {"ReadyThreeSecondsAfterTheRestartQuiet",
         {"--restart-not-ready", "3", "--", "/quiet"},
         Fixed(kBanner + "Target Drive : VORTELIXBD-RE KX28T     QM03\n\n" + kQuietProgress + kCompletedQuiet),
         0,
         8000,
         8000,
         "12"},
        {"ReadyThirtySecondsAfterTheRestart",
         {"--restart-not-ready", "30"},
         Fixed(kStart + kCompleted),
         0,
         35000,
         35000,
         "12"},
        // No unit attention: after the long write, MEDIUM NOT PRESENT at 5.0, 5.1 and 5.2 s ends the
        // monitor; completion polls at 5.4 and 5.6 s, then the block names QM04.
        {"UnitAttentionNeverReported", {"--restart-attention-lost"}, Fixed(kStart + kCompleted), 0, 5600, 5600, "12"},
        // The first completion poll (TEST UNIT READY number 13) answers a long write at count 0;
        // it is followed, and MEDIUM NOT PRESENT at 5.7, 5.8 and 5.9 s ends the monitor again.
        {"StrayLongWriteOnACompletionPoll",
         {"--fail", "00#13:check=02/04/08"},
         Fixed(kStart + "FW Updating : 0 %\r" + kCompleted),
         0,
         6300,
         6300,
         "12"},
        // Long writes at the final count and unit attentions, alternating for longer than the
        // bound: every long write shows its progress line, the completion line never appears.
        {"FlappingForLongerThanTheBound",
         {"--restart-flaps", "700"},
         [](const SimRun &run) {
             std::string flaps;
             for (size_t i = run.Count("check 02/04/08 info 2097229"); i > 0; i--) {
                 flaps += "FW Updating : 100 %\r";
             }
             return kStart + flaps + "\n" + kFailed;
         },
         2,
         600000,
         600500,
         "00"},
        // The write ends before the first poll and its reset report is lost: MEDIUM NOT PRESENT at
        // once, at 0.1 and at 0.2 s says the drive has left its write; completion polls at 0.4 and
        // 0.6 s, then the block decides.
        {"WriteEndsBeforeTheFirstPollAndItsResetIsLost",
         {"--flash-seconds", "0", "--restart-attention-lost"},
         Fixed(kBanner + "Target Drive : VORTELIXBD-RE KX28T     QM03\n\n" + kCompleted),
         0,
         600,
         600,
         "12"},
        {"WriteEndsBeforeTheFirstPollOnTheOldRevision",
         {"--flash-seconds", "0", "--restart-attention-lost", "--restart-old-firmware"},
         Fixed(kBanner + "Target Drive : VORTELIXBD-RE KX28T     QM03\n\nFW Updating : 100 %\n\n" + kFailed),
         2,
         600,
         600,
         "3c06"},
        // A write that never ends still fails when the 10 minutes from the commit have passed.
        {"WriteThatNeverEnds",
         {"--flash-stuck"},
         [](const SimRun &run) {
             std::string atTheEnd;
             for (size_t i = run.Count("check 02/04/08 info 2097229"); i > 0; i--) {
                 atTheEnd += "FW Updating : 100 %\r";
             }
             return kStart + atTheEnd + "\n" + kFailed;
         },
         2,
         600000,
         600500,
         "00"},
        // The read-back is part of the bound that began at the commit: a drive that answers it
        // NOT READY for longer than that is given up 10 minutes after the commit.
        {"NotReadyForLongerThanTheBound",
         {"--restart-not-ready", "700"},
         Fixed(kStart + "\n" + kFailed),
         2,
         600000,
         600000,
         "3c06"},
        {"RestartOnTheOldRevision",
         {"--restart-old-firmware"},
         Fixed(kStart + "FW Updating : 100 %\n\n" + kFailed),
         2,
         5400,
         5400,
         "3c06"},
    };
    return rows;
}

class EndOfFlash : public testing::TestWithParam<EndCase> {};

TEST_P(EndOfFlash, ConsoleStatusAndTime)
{
    const EndCase &c = GetParam();
    Options o;
    o.args = c.args;
    SimRun run = RunSim(o);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.err;
    const std::string expected = c.console(run);
    EXPECT_TRUE(run.out == expected)
        << "got " << run.out.size() << " bytes, ending "
        << testing::PrintToString(run.out.substr(run.out.size() - std::min<size_t>(run.out.size(), 200)))
        << "\nexpected " << expected.size() << " bytes, ending "
        << testing::PrintToString(expected.substr(expected.size() - std::min<size_t>(expected.size(), 200)));
    uint64_t commitMs = 0;
    for (const Request &r : run.requests) {
        if (r.Kind() == "3b07") {
            commitMs = r.timeMs;
        }
    }
    ASSERT_FALSE(run.requests.empty());
    const uint64_t tookMs = run.requests.back().timeMs - commitMs;
    EXPECT_GE(tookMs, c.minMs);
    EXPECT_LE(tookMs, c.maxMs);
    EXPECT_EQ(run.requests.back().Kind(), c.lastRequest);
    EXPECT_TRUE(run.tempLeftovers.empty());
    EXPECT_EQ(run.LastMediaControl().rfind("mcn E: prevent 0", 0), 0u) << "polling not resumed";
}

INSTANTIATE_TEST_SUITE_P(Restarts, EndOfFlash, testing::ValuesIn(EndRows()),
                         [](const testing::TestParamInfo<EndCase> &i) { return i.param.name; });

// After a long write, the polls that report another sense of the drive itself end the monitor only
// three in a row: a status without sense, CHECK CONDITION with NO SENSE or a request that never
// reached the drive between them starts the count again. The monitor's end shows in the pause that follows: 200 ms
// before a completion poll, 100 ms before the monitor's next poll. TEST UNIT READY number 2 is the
// first poll after the commit (a long write); the faults take the next ones.
TEST(EndOfFlashMonitor, PollsReportingAnotherSenseAreCountedInARow)
{
    struct Case {
        const char *name;
        std::vector<std::string> polls;  // the answers of TEST UNIT READY 3, 4, ...
        bool ends;                       // the monitor ends after the last of them
    } cases[] = {
        {"no medium three times", {"check=02/3a/00", "check=02/3a/00", "check=02/3a/00"}, true},
        {"another sense three times", {"check=04/44/00", "check=04/44/00", "check=04/44/00"}, true},
        {"BUSY between", {"check=02/3a/00", "status=08", "check=02/3a/00", "check=02/3a/00"}, false},
        {"unreached between", {"check=04/44/00", "ioctl=1117", "check=04/44/00", "check=04/44/00"}, false},
        {"NO SENSE between", {"check=04/44/00", "nosense", "check=04/44/00", "check=04/44/00"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        for (size_t i = 0; i < c.polls.size(); i++) {
            o.args.insert(o.args.end(), {"--fail", "00#" + std::to_string(i + 3) + ":" + c.polls[i]});
        }
        SimRun run = RunSim(o);
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        const std::string lastFaulted = std::to_string(c.polls.size() + 2);
        size_t polls = 0, at = 0;
        for (; at < run.requests.size(); at++) {
            if (run.requests[at].Kind() == "00" && std::to_string(++polls) == lastFaulted) {
                break;
            }
        }
        ASSERT_LT(at + 1, run.requests.size()) << run.rawTrace;
        const Request &next = run.requests[at + 1];
        EXPECT_EQ(next.Kind(), "00");
        EXPECT_EQ(next.timeMs - run.requests[at].timeMs, c.ends ? 200u : 100u) << run.rawTrace;
    }
}

}  // namespace
