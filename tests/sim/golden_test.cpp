// The complete update on the default machine, compared with the committed trace and console bytes
// (tests/sim/golden, see its README), and the download checked piece by piece against the package.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "harness.h"
#include "sim/state_file.h"

using namespace simtest;

namespace {

std::string GoldenPath(const char *name)
{
    return std::string(KX28T_GOLDEN_DIR) + "/" + name;
}

TEST(GoldenUpdate, TraceAndConsoleMatchTheCommittedFiles)
{
    SimRun run = RunSim({});
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    if (std::getenv("KX28T_UPDATE_GOLDEN") != nullptr) {
        WriteFileBytes(GoldenPath("update.trace"), run.rawTrace);
        WriteFileBytes(GoldenPath("update.out"), run.out);
        GTEST_SKIP() << "golden files rewritten; review them before committing";
    }
    EXPECT_EQ(run.rawTrace, ReadFile(GoldenPath("update.trace")));
    EXPECT_EQ(run.out, ReadFile(GoldenPath("update.out")));
}

// The run that finds the drive half-way through a flash write of QM04 (the drive saved in that
// state, as a run killed after its commit leaves it), compared with its committed trace and
// console bytes.
TEST(GoldenUpdate, AWriteFoundUnderWayMatchesTheCommittedFiles)
{
    kx28t::sim::OpticalState drive = kx28t::sim::TargetDrive("QM03");
    drive.flashing = true;
    drive.flashDurationMs = 5000;
    drive.flashElapsedMs = 2500;
    std::memcpy(drive.flashRevision.data(), "QM04", 4);
    const std::string state = ScratchFolder() + "/drive.state";
    ASSERT_TRUE(kx28t::sim::SaveState(drive, state));
    Options o;
    o.args = {"--state", state};
    SimRun run = RunSim(o);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    if (std::getenv("KX28T_UPDATE_GOLDEN") != nullptr) {
        WriteFileBytes(GoldenPath("write-under-way.trace"), run.rawTrace);
        WriteFileBytes(GoldenPath("write-under-way.out"), run.out);
        GTEST_SKIP() << "golden files rewritten; review them before committing";
    }
    EXPECT_EQ(run.rawTrace, ReadFile(GoldenPath("write-under-way.trace")));
    EXPECT_EQ(run.out, ReadFile(GoldenPath("write-under-way.out")));
}

// Every byte of the image reaches the drive exactly once, in order, from package offset 4; the
// length fields and the signature never do.
TEST(GoldenUpdate, PiecesCarryTheImageFromPackageOffsetFour)
{
    const std::string package = ReadFile(PackagePath());
    ASSERT_EQ(package.size(), 2097229u);
    SimRun run = RunSim({});
    ASSERT_EQ(run.exitStatus, 0);
    std::vector<Request> pieces;
    for (const Request &r : run.requests) {
        if (r.Kind() == "3b06") {
            pieces.push_back(r);
        }
    }
    ASSERT_EQ(pieces.size(), 128u);
    for (size_t i = 0; i < pieces.size(); i++) {
        const Request &p = pieces[i];
        uint32_t offset = (uint32_t)p.cdb[3] << 16 | (uint32_t)p.cdb[4] << 8 | p.cdb[5];
        uint32_t length = (uint32_t)p.cdb[6] << 16 | (uint32_t)p.cdb[7] << 8 | p.cdb[8];
        EXPECT_EQ(offset, i * 0x4000u);
        EXPECT_EQ(length, 0x4000u);
        EXPECT_EQ(p.length, 0x4000u);
        EXPECT_EQ(p.direction, "out");
        EXPECT_EQ(p.timeout, 60u);
        char crc[16];
        snprintf(crc, sizeof crc, "%08x", Crc32((const uint8_t *)package.data() + 4 + offset, 0x4000));
        EXPECT_EQ(p.crc, crc) << "piece " << i << " is not package bytes " << 4 + offset << "..";
    }
    EXPECT_EQ(pieces.back().cdb[3], 0x1F);
    EXPECT_EQ(pieces.back().cdb[4], 0xC0);
    // The signer's bytes and the length fields appear in no piece: the pieces start at 4 and end
    // at 4 + 0x200000, where the signature length field begins.
    EXPECT_EQ(4u + 128u * 0x4000u, package.size() - 2 - 71);
}

// Nobody at the keyboard: kx28t-sim without --keys and with standard input a pipe that stays open
// (a deployment agent, ssh without a terminal) prints every prompt as a run with a key does, and
// goes on at once instead of waiting on the pipe.
TEST(UnattendedRun, APipeThatStaysOpenAnswersNoKeyWaitAndTheRunEndsByItself)
{
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--target-revision", "QM04"}, {"--disc"}, {"--fail", "held:E"}, {"--drive", "C:disk"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        Options keyedOptions;
        keyedOptions.args = args;
        SimRun keyed = RunSim(keyedOptions);
        const std::string tmpdir = ScratchFolder();
        std::vector<std::string> argv = {KX28T_SIM_EXE, "--virtual-clock"};
        argv.insert(argv.end(), args.begin(), args.end());
        testing_support::InteractiveChild child(argv, {"TMPDIR=" + tmpdir}, testing_support::InteractiveChild::Pipes);
        ASSERT_TRUE(child.Started());
        bool killed = false;
        int status = child.Wait(std::chrono::seconds(60), &killed);
        EXPECT_FALSE(killed) << "still waiting with its input open:\n" << testing_support::Printable(child.output());
        EXPECT_EQ(status, keyed.exitStatus);
        EXPECT_EQ(child.output(), keyed.out);
        EXPECT_TRUE(std::filesystem::is_empty(tmpdir));
    }
}

// Someone at a terminal still answers the prompt: the run waits for the key.
TEST(UnattendedRun, ATerminalStillWaitsForTheKey)
{
    const std::string tmpdir = ScratchFolder();
    testing_support::InteractiveChild child({KX28T_SIM_EXE, "--virtual-clock", "--drive", "C:disk"},
                                            {"TMPDIR=" + tmpdir}, testing_support::InteractiveChild::Terminal);
    ASSERT_TRUE(child.Started());
    // The run without a target drive takes milliseconds up to its prompt; then it must be waiting.
    child.ReadUntil(1 << 20, std::chrono::seconds(3));
    EXPECT_FALSE(child.Exited()) << "ended without waiting for a key:\n" << testing_support::Printable(child.output());
    ASSERT_TRUE(child.Write("k"));
    bool killed = false;
    EXPECT_EQ(child.Wait(std::chrono::seconds(30), &killed), 0);
    EXPECT_FALSE(killed);
}

}  // namespace
