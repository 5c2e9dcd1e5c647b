/*
 * Runs the updater's main function inside the test process against a simulated machine and returns
 * the same SimRun a child run gives. The embedded data, key hook, TMPDIR, installed machine and
 * standard output are process-wide, so they are set before UpdaterMain and put back afterwards,
 * and two runs must not overlap.
 */
#include "in_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "drive/drive_test_support.h"
#include "platform/hooks.h"
#include "platform/process.h"
#include "sim/machine.h"
#include "updater/updater.h"

using namespace kx28t::sim;

namespace simtest {

namespace {

std::string g_keys;
size_t g_keyAt;

int NextKey()
{
    // The cast keeps key bytes of 0x80 and above from turning negative and being mistaken for -1,
    // which means no keys are left.
    return g_keyAt < g_keys.size() ? (unsigned char)g_keys[g_keyAt++] : -1;
}

const std::string &Package()
{
    // Read once and kept for the life of the process, so the pointer passed to the override stays
    // valid throughout a run.
    static const std::string package = ReadFile(PackagePath());
    return package;
}

}  // namespace

SimRun RunInProcess(const InProcessOptions &options)
{
    SimRun run;
    std::string folder = ScratchFolder();
    std::string tmpdir = folder + "/tmp";
    std::filesystem::create_directories(tmpdir);

    Machine m;
    m.UseVirtualClock(true);
    m.SetDrive('C', DriveKind::Disk);
    m.SetDrive('D', DriveKind::Cdrom);
    OpticalState target = TargetDrive("QM03");
    // A state file that does not exist yet is no error: the run starts from the QM03 drive and
    // saves its state there at the end, which lets a later run continue from it.
    if (!options.statePath.empty() && std::ifstream(options.statePath, std::ios::binary)) {
        if (!LoadState(target, options.statePath)) {
            run.err = "cannot load the drive state from " + options.statePath;
            return run;
        }
        // Between two runs the system's own polling has taken any pending unit attention.
        target.unitAttention = false;
    }
    m.SetOptical('E', target);
    // A bad rule returns here with exitStatus still -1, before any process-wide setting has been
    // touched.
    for (const std::string &rule : options.faults) {
        std::string message;
        std::optional<Fault> f = ParseFault(rule, &message);
        if (!f) {
            run.err = message;
            return run;
        }
        m.AddFault(*f);
    }
    std::ostringstream trace;
    m.SetTrace(&trace);

    PlatSetEmbeddedDataOverride(PACKAGE_RESOURCE_ID, Package().data(), (uint32_t)Package().size());
    PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, options.verifier.data(), (uint32_t)options.verifier.size());
    g_keys = options.keys;
    g_keyAt = 0;
    PlatSetKeyHook(NextKey);
    const char *oldTmp = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer getenv returned; afterwards oldTmp only
    // tells whether the variable was set.
    std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
    setenv("TMPDIR", tmpdir.c_str(), 1);
    DriveResetForTest();
    Install(&m);

    // Standard output goes to a file for the run, as a child's would.
    std::string outPath = folder + "/out";
    // Flushed first, or test output still buffered would end up in the run's file.
    fflush(stdout);
    int savedOut = dup(STDOUT_FILENO);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    close(out);
    run.exitStatus = UpdaterMain();
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);

    // The machine is a local object, so it must be uninstalled before this function returns.
    Install(nullptr);
    m.ReleaseHandles();  // a child's handles end with its process
    PlatSetKeyHook(nullptr);
    PlatSetEmbeddedDataOverride(PACKAGE_RESOURCE_ID, nullptr, 0);
    PlatSetEmbeddedDataOverride(VERIFIER_RESOURCE_ID, nullptr, 0);
    if (oldTmp != nullptr) {
        setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    if (!options.statePath.empty() && !SaveState(*m.Optical('E'), options.statePath)) {
        run.err = "cannot save the drive state to " + options.statePath;
    }

    run.out = ReadFile(outPath);
    run.rawTrace = trace.str();
    ReadTrace(run);
    CollectLeftovers(run, tmpdir);
    return run;
}

}  // namespace simtest
