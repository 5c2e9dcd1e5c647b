// The fault sweep: a clean update counts its requests; then every request in turn fails in each
// way a drive or bus can fail. After each run: the outcome the updater promises for a failure at
// that step, polling resumed, an empty temporary folder, no piece after a failed one, a bounded
// virtual time; then a second run on the same drive, without the fault, completes the update.
//
// The sweep serves the verifier from a stand-in that accepts every package: the real verifier's
// verdicts are covered by the outcome table, and running it a thousand times would only cost time.
// For the same reason the runs are made in this process (RunInProcess) on the machine kx28t-sim
// builds; InProcessRun below holds them to the runs of the program itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "harness.h"
#include "in_process.h"

using namespace simtest;

namespace {

enum class FaultKind { Ioctl, HardwareError, Vanish, BusReset };

std::string Rule(FaultKind kind, uint32_t request)
{
    std::string n = std::to_string(request);
    switch (kind) {
    case FaultKind::Ioctl:
        return "*#" + n + ":ioctl=1117";
    case FaultKind::HardwareError:
        return "*#" + n + ":check=04/44/00";
    case FaultKind::Vanish:
        return "vanish:E@" + n;
    case FaultKind::BusReset:
        return "reset@" + n;
    }
    return "";
}

const char *Name(FaultKind kind)
{
    switch (kind) {
    case FaultKind::Ioctl:
        return "device-control failure 1117";
    case FaultKind::HardwareError:
        return "CHECK CONDITION 04/44/00";
    case FaultKind::Vanish:
        return "drive vanishes";
    case FaultKind::BusReset:
        return "bus reset";
    }
    return "";
}

const std::string kAcceptingVerifier = "#!/bin/sh\nexit 0\n";

std::string AcceptingVerifierFile()
{
    static std::string path;
    if (path.empty()) {
        path = ScratchFolder() + "/accept.sh";
        WriteFileBytes(path, kAcceptingVerifier);
    }
    return path;
}

// The steps of a clean update, by request number (1-based).
struct CleanUpdate {
    std::vector<Request> requests;
    uint32_t searchOther = 0, search = 0, info = 0, block = 0, tray = 0, begin = 0, commit = 0;
    uint32_t firstPiece = 0, lastPiece = 0, firstPoll = 0, lastPoll = 0, gate = 0, finalInfo = 0;
};

const CleanUpdate &Clean()
{
    static CleanUpdate c;
    if (!c.requests.empty()) {
        return c;
    }
    InProcessOptions o;
    o.verifier = kAcceptingVerifier;
    SimRun run = RunInProcess(o);
    EXPECT_EQ(run.exitStatus, 0);
    c.requests = run.requests;
    for (const Request &r : run.requests) {
        std::string k = r.Kind();
        if (k == "12" && r.cdb.size() == 6) {
            (r.letter == 'E' ? c.search : c.searchOther) = r.number;
        } else if (k == "12") {
            (c.info == 0 ? c.info : c.finalInfo) = r.number;
        } else if (k == "3c06") {
            // The revision gate before the download, and the read of the new revision after it.
            (c.block == 0 ? c.block : c.gate) = r.number;
        } else if (k == "00" && c.begin == 0) {
            c.tray = r.number;
        } else if (k == "3b01") {
            c.begin = r.number;
        } else if (k == "3b06") {
            c.lastPiece = r.number;
            c.firstPiece = c.firstPiece ? c.firstPiece : r.number;
        } else if (k == "3b07") {
            c.commit = r.number;
        } else if (k == "00" && r.answer.rfind("check 02/04/08", 0) == 0) {
            c.firstPoll = c.firstPoll ? c.firstPoll : r.number;
        } else if (k == "00" && r.answer == "check 06/29/00") {
            c.lastPoll = r.number;
        }
    }
    return c;
}

enum class Outcome { Updated, NoTarget, Silent, DiscInserted, UpdateFailed, UpdatedBeforeFault };

struct Expected {
    Outcome outcome;
    int exitStatus;
};

// What the updater promises when request n fails in the given way, from the step it belongs to.
Expected Expect(FaultKind kind, uint32_t n)
{
    const CleanUpdate &c = Clean();
    if (kind == FaultKind::Vanish) {
        // The drive answered request n and is gone for everything after it.
        if (n < c.search) {
            return {Outcome::NoTarget, 0};
        }
        if (n < c.block) {
            return {Outcome::Silent, 1};
        }
        if (n < c.tray) {
            return {Outcome::DiscInserted, 1};
        }
        // Gone before the identity block names the new revision: not shown to be updated.
        if (n < c.gate) {
            return {Outcome::UpdateFailed, 2};
        }
        return {Outcome::UpdatedBeforeFault, 0};
    }
    if (kind == FaultKind::BusReset) {
        // The next command but INQUIRY reports the reset; during the flash write the drive holds
        // the report back until the write has ended.
        if (n <= c.block) {
            return {Outcome::Silent, 1};
        }
        if (n == c.tray) {
            return {Outcome::DiscInserted, 1};
        }
        if (n <= c.commit) {
            return {Outcome::UpdateFailed, 2};
        }
        return {Outcome::Updated, 0};
    }
    // The request itself fails; nothing else changes. A read-back that never reached the drive is
    // made again; one the drive refused decides.
    if (n == c.gate) {
        return kind == FaultKind::Ioctl ? Expected{Outcome::Updated, 0} : Expected{Outcome::UpdateFailed, 2};
    }
    if (n == c.search) {
        return {Outcome::NoTarget, 0};
    }
    if (n == c.block) {
        return {Outcome::Silent, 1};
    }
    if (n == c.tray) {
        return {Outcome::DiscInserted, 1};
    }
    if (n >= c.begin && n <= c.commit) {
        return {Outcome::UpdateFailed, 2};
    }
    return {Outcome::Updated, 0};
}

// Checks what must hold after any run, faulty or not.
void CheckInvariants(const SimRun &run)
{
    EXPECT_TRUE(run.tempLeftovers.empty()) << run.tempLeftovers.front();
    EXPECT_LE(run.lastTimeMs, 11u * 60 * 1000) << "the run did not end within bounded time";
    EXPECT_TRUE(run.exitStatus == 0 || run.exitStatus == 1 || run.exitStatus == 2) << run.exitStatus;
    if (run.Count("mcn E: prevent 1") > 0) {
        EXPECT_EQ(run.LastMediaControl().rfind("mcn E: prevent 0", 0), 0u) << "polling not resumed";
    }
    bool pieceFailed = false;
    for (const Request &r : run.requests) {
        if (r.Kind() == "3b06") {
            EXPECT_FALSE(pieceFailed) << "piece sent after a failed one: request " << r.number;
            pieceFailed = pieceFailed || !r.Good();
        }
    }
    EXPECT_EQ(run.Count("misuse"), 0u) << "the updater misused the drive protocol";
}

void CheckOutcome(const SimRun &run, const Expected &e)
{
    EXPECT_EQ(run.exitStatus, e.exitStatus);
    auto endsWith = [&](const std::string &message) {
        return run.out.ends_with(message + "\n" + kPressAnyKey + "\n");
    };
    switch (e.outcome) {
    case Outcome::Updated:
    case Outcome::UpdatedBeforeFault:
        EXPECT_NE(run.out.find(kUpdateComplete), std::string::npos);
        EXPECT_TRUE(run.Has("flash E: done QM04"));
        break;
    case Outcome::NoTarget:
        EXPECT_TRUE(endsWith(kNoUpdateNeeded));
        EXPECT_EQ(run.Count("mcn "), 0u);
        break;
    case Outcome::Silent:
        EXPECT_EQ(run.out.find(kPressAnyKey), std::string::npos);
        break;
    case Outcome::DiscInserted:
        EXPECT_TRUE(endsWith(kDiscInserted));
        break;
    case Outcome::UpdateFailed:
        EXPECT_TRUE(endsWith(kUpdateFailed));
        break;
    }
}

// The second run on the drive the first one left, fault removed: it ends with the drive updated.
void CheckSecondRun(const std::string &state)
{
    InProcessOptions o;
    o.verifier = kAcceptingVerifier;
    o.statePath = state;
    SimRun run = RunInProcess(o);
    CheckInvariants(run);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    bool updated = run.Has("flash E: done QM04");
    bool alreadyLatest = run.out.ends_with(kAlreadyLatest + "\n" + kPressAnyKey + "\n");
    EXPECT_TRUE(updated || alreadyLatest) << "the second run did not leave the drive at QM04";
}

void Sweep(FaultKind kind)
{
    const CleanUpdate &c = Clean();
    ASSERT_GT(c.lastPoll, c.firstPoll);
    ASSERT_EQ(c.lastPiece - c.firstPiece, 127u);
    uint32_t total = (uint32_t)c.requests.size();
    for (uint32_t n = 1; n <= total; n++) {
        SCOPED_TRACE(std::string(Name(kind)) + " at request " + std::to_string(n) + " (" +
                     c.requests[n - 1].Kind() + ")");
        std::string state = ScratchFolder() + "/drive.state";
        InProcessOptions o;
        o.verifier = kAcceptingVerifier;
        o.statePath = state;
        o.faults = {Rule(kind, n)};
        SimRun run = RunInProcess(o);
        CheckInvariants(run);
        CheckOutcome(run, Expect(kind, n));
        CheckSecondRun(state);
        if (testing::Test::HasFailure()) {
            return;  // the first failing step says enough
        }
    }
}

TEST(FaultSweep, DeviceControlFailure) { Sweep(FaultKind::Ioctl); }
TEST(FaultSweep, HardwareError) { Sweep(FaultKind::HardwareError); }
TEST(FaultSweep, DriveVanishes) { Sweep(FaultKind::Vanish); }
TEST(FaultSweep, BusReset) { Sweep(FaultKind::BusReset); }

// Chains of faults at random requests. The seed is printed with every failure; replay one with
// KX28T_SWEEP_SEED=<seed>.
TEST(FaultSweep, RandomChains)
{
    uint32_t seed = 20240601;
    if (const char *s = std::getenv("KX28T_SWEEP_SEED")) {
        seed = (uint32_t)std::strtoul(s, nullptr, 10);
    }
    const uint32_t total = (uint32_t)Clean().requests.size();
    std::mt19937 random(seed);
    for (int chain = 0; chain < 40; chain++) {
        uint32_t chainSeed = (uint32_t)random();
        std::mt19937 r(chainSeed);
        std::vector<std::string> rules;
        int faults = 1 + (int)(r() % 4);
        for (int i = 0; i < faults; i++) {
            rules.push_back(Rule((FaultKind)(r() % 4), 1 + r() % total));
        }
        std::string described;
        for (const std::string &rule : rules) {
            described += " --fail " + rule;
        }
        SCOPED_TRACE("seed " + std::to_string(seed) + ", chain " + std::to_string(chain) + ":" + described);
        std::string state = ScratchFolder() + "/drive.state";
        InProcessOptions o;
        o.verifier = kAcceptingVerifier;
        o.statePath = state;
        o.faults = rules;
        SimRun run = RunInProcess(o);
        CheckInvariants(run);
        // The exit status tells the outcome.
        if (run.exitStatus == 2) {
            EXPECT_TRUE(run.out.ends_with(kUpdateFailed + "\n" + kPressAnyKey + "\n"));
        } else if (run.exitStatus == 0 && run.Count("mcn E: prevent 1") > 0) {
            EXPECT_NE(run.out.find(kUpdateComplete), std::string::npos);
        }
        CheckSecondRun(state);
        if (testing::Test::HasFailure()) {
            return;
        }
    }
}

// A run in this process is the program's run: the same console bytes, exit status and trace, and
// the same drive state for the run after it.
struct SameRunCase {
    const char *name;
    std::vector<std::string> faults;
};

void PrintTo(const SameRunCase &c, std::ostream *os) { *os << c.name; }

class InProcessRun : public testing::TestWithParam<SameRunCase> {};

TEST_P(InProcessRun, IsTheProgramsRun)
{
    const SameRunCase &c = GetParam();
    std::string inState = ScratchFolder() + "/drive.state";
    std::string childState = ScratchFolder() + "/drive.state";
    for (int pass = 1; pass <= 2; pass++) {
        SCOPED_TRACE(pass == 1 ? "first run" : "second run, fault removed");
        InProcessOptions in;
        in.verifier = kAcceptingVerifier;
        in.statePath = inState;
        Options child;
        child.args = {"--verifier", AcceptingVerifierFile(), "--state", childState};
        if (pass == 1) {
            in.faults = c.faults;
            for (const std::string &rule : c.faults) {
                child.args.push_back("--fail");
                child.args.push_back(rule);
            }
        }
        SimRun a = RunInProcess(in);
        SimRun b = RunSim(child);
        EXPECT_EQ(a.err, "");
        EXPECT_EQ(a.exitStatus, b.exitStatus);
        EXPECT_EQ(a.out, b.out);
        EXPECT_EQ(a.rawTrace, b.rawTrace);
        EXPECT_FALSE(a.requests.empty());
        EXPECT_EQ(a.tempLeftovers, b.tempLeftovers);
        EXPECT_EQ(ReadFile(inState), ReadFile(childState));
    }
}

INSTANTIATE_TEST_SUITE_P(
    SameAsTheProgram, InProcessRun,
    testing::Values(SameRunCase{"CleanUpdate", {}},
                    SameRunCase{"FailedPieceThenSecondRun", {"3b#60:check=04/44/00"}},
                    SameRunCase{"VanishDuringTheFlashWrite", {"vanish:E@140"}},
                    SameRunCase{"ResetAndDeviceControlFailure", {"reset@20", "00#3:ioctl=1117"}}),
    [](const testing::TestParamInfo<SameRunCase> &row) { return std::string(row.param.name); });

}  // namespace
