/*
 * Starts the simulator as a child process and turns what it leaves behind into a SimRun that tests
 * can query. RunSim gives the run a numbered folder, builds the command line, and reads the trace
 * file once the child has ended; ReadTrace then splits that text into lines and passes the request
 * lines to ParseRequest. The folders sit in one scratch directory per process, made on first use
 * and removed at exit.
 */
#include "harness.h"

#include "child_process.h"
#include "test_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace simtest {

const std::string kNoUpdateNeeded = testing_support::Cp932(testing_support::kTextNoUpdateNeeded);
const std::string kAlreadyLatest = testing_support::Cp932(testing_support::kTextAlreadyLatest);
const std::string kDiscInserted = testing_support::Cp932(testing_support::kTextDiscInserted);
const std::string kLoadFailed = testing_support::Cp932(testing_support::kTextLoadFailed);
const std::string kUpdateFailed = testing_support::Cp932(testing_support::kTextUpdateFailed);
const std::string kUpdateComplete = testing_support::Cp932(testing_support::kTextUpdateComplete);
const std::string kDriveInUse =
    testing_support::Cp932("このドライブでは別のアップデートが実行中です。終了してから再度アップデートをお願いします。");
const std::string kPressAnyKey = testing_support::Cp932(testing_support::kTextPressAnyKey);
const std::string kInterrupted = testing_support::Cp932(testing_support::kTextInterrupted);
const std::string kWriteInProgress = testing_support::Cp932(testing_support::kTextWriteInProgress);
// Plain ASCII, which has the same bytes in code page 932, so it needs no conversion.
const std::string kBanner = "Nuvarro FW Updater for KX28T (QM04)\n\n";

std::string Request::Kind() const
{
    char b[8];
    if (cdb.empty()) {
        return "";
    }
    // Only these two operation codes carry their mode in the second byte: 3b 06 gives "3b06",
    // while 12 gives "12". A lone 3b falls through to the two-digit form.
    if ((cdb[0] == 0x3b || cdb[0] == 0x3c) && cdb.size() > 1) {
        snprintf(b, sizeof b, "%02x%02x", cdb[0], cdb[1]);
    } else {
        snprintf(b, sizeof b, "%02x", cdb[0]);
    }
    return b;
}

size_t SimRun::Count(const std::string &text) const
{
    // Counts lines, not occurrences: a line holding the text twice adds one.
    size_t n = 0;
    for (const std::string &line : trace) {
        n += line.find(text) != std::string::npos;
    }
    return n;
}

std::string SimRun::LastMediaControl() const
{
    std::string last;
    for (const std::string &line : trace) {
        if (line.rfind("mcn ", 0) == 0) {
            last = line;
        }
    }
    return last;
}

namespace {

std::string g_scratch;

void RemoveScratch()
{
    // Runs as an exit handler, so the error_code overload is used to keep a failed removal from
    // throwing. Setting KX28T_KEEP_SCRATCH leaves the folders for inspection.
    if (!g_scratch.empty() && std::getenv("KX28T_KEEP_SCRATCH") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(g_scratch, ec);
    }
}

std::string NewFolder()
{
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy of
    // the path.
    if (g_scratch.empty()) {
        std::string base = std::filesystem::temp_directory_path().string() + "/kx28t-simtest-XXXXXX";
        std::vector<char> t(base.begin(), base.end());
        t.push_back('\0');
        if (mkdtemp(t.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        g_scratch = t.data();
        std::atexit(RemoveScratch);
    }
    static int n;
    std::string folder = g_scratch + "/" + std::to_string(++n);
    std::filesystem::create_directories(folder);
    return folder;
}

// Expects a well-formed line, since std::stoul throws on a word that is not a number. For "req 7
// E: 3b 06 | out 16384 t60 -> good" the letter is E, the cdb is {0x3b, 0x06}, the timeout is 60
// and the answer is "good".
Request ParseRequest(const std::string &line)
{
    // "req N L: xx xx ... | dir len tT [crc X] -> answer"
    Request r;
    std::istringstream in(line);
    std::string word;
    in >> word >> r.number >> word;
    r.letter = word[0];
    while (in >> word && word != "|") {
        r.cdb.push_back((uint8_t)std::stoul(word, nullptr, 16));
    }
    in >> r.direction >> r.length >> word;
    r.timeout = (uint32_t)std::stoul(word.substr(1));
    in >> word;
    // The crc pair is optional; either way word ends up holding the arrow, and the rest of the
    // line is the answer, spaces included.
    if (word == "crc") {
        in >> r.crc >> word;
    }
    std::getline(in, r.answer);
    if (!r.answer.empty() && r.answer[0] == ' ') {
        r.answer.erase(0, 1);
    }
    return r;
}

}  // namespace

std::string ScratchFolder()
{
    return NewFolder();
}

std::string PackagePath()
{
    return KX28T_TEST_PACKAGE;
}

void WriteFileBytes(const std::string &path, const std::string &bytes, bool executable)
{
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the mode changes.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    if (executable) {
        chmod(path.c_str(), 0700);
    }
}

uint32_t Crc32(const uint8_t *data, size_t n)
{
    // The common reflected CRC-32: starts from all ones, ends with a complement, and gives 0 for
    // no data. In the inner loop, 0 - (crc & 1) is a full mask when the low bit is set and zero
    // otherwise, which replaces a branch.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Appends to trace and requests, so call it once per run. "@1500 req ..." sets lastTimeMs to 1500
// and is stored without the prefix; a line with no prefix keeps the previous time.
void ReadTrace(SimRun &run)
{
    std::istringstream trace(run.rawTrace);
    std::string line;
    while (std::getline(trace, line)) {
        if (!line.empty() && line[0] == '@') {
            size_t space = line.find(' ');
            run.lastTimeMs = std::stoull(line.substr(1, space - 1));
            line = line.substr(space + 1);
        }
        run.trace.push_back(line);
        if (line.rfind("req ", 0) == 0) {
            Request r = ParseRequest(line);
            r.timeMs = run.lastTimeMs;
            run.requests.push_back(r);
        }
    }
}

void CollectLeftovers(SimRun &run, const std::string &tmpdir)
{
    std::error_code ec;
    // Folders are listed as well as files, so even an empty one counts as a leftover.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(tmpdir, ec)) {
        run.tempLeftovers.push_back(entry.path().string());
    }
}

SimRun RunSim(const Options &options)
{
    std::string folder = NewFolder();
    std::string tmpdir = options.tmpdir;
    if (tmpdir.empty()) {
        tmpdir = folder + "/tmp";
        std::filesystem::create_directories(tmpdir);
    }
    // Kept beside the default tmp folder, not inside it, so the trace is not reported as a
    // leftover.
    std::string tracePath = folder + "/trace";

    std::vector<std::string> args = {KX28T_SIM_EXE, "--trace", tracePath, "--keys", options.keys};
    if (options.virtualClock) {
        args.push_back("--virtual-clock");
    }
    // The caller's arguments go after the harness's own because they may contain "--", as the log
    // file test's do. The through program is then put in front of the whole command.
    args.insert(args.end(), options.args.begin(), options.args.end());
    args.insert(args.begin(), options.through.begin(), options.through.end());
    testing_support::ChildOptions child;
    child.env = {"TMPDIR=" + tmpdir};
    if (options.whileRunning) {
        child.whileRunning = [&](pid_t pid) { options.whileRunning(pid, tmpdir); };
    }
    testing_support::ChildRun ran = testing_support::RunProgram(args, child);
    SimRun run;
    run.exitStatus = ran.status;
    run.out = std::move(ran.out);
    run.err = std::move(ran.err);
    run.rawTrace = ReadFile(tracePath);
    ReadTrace(run);
    CollectLeftovers(run, tmpdir);
    return run;
}

}  // namespace simtest
