// kx28t-tcmu: serves one KX28T target drive model to the kernel through the command ring of a
// target_core_user backstore, so that the kernel's SCSI stack (for example tcm_loop and sr) shows
// it as an optical drive that real programs reach with SG_IO.
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/drive_model.h"
#include "sim/fault_rules.h"
#include "sim/faulty_drive.h"
#include "sim/options.h"
#include "sim/state_file.h"
#include "sim/tcmu/ring.h"
#include "sim/trace.h"

namespace {

using namespace kx28t;
using namespace kx28t::sim;

// The --help text.
std::string Help()
{
    return "Usage: kx28t-tcmu [OPTION]...\n"
           "Serves one KX28T target drive model through the command ring of a target_core_user\n"
           "backstore. Start it after the backstore is enabled and before its LUN is linked to a fabric;\n"
           "it runs until SIGTERM or SIGINT (then saves --state) and exits with 0, or 1 on a ring error.\n"
           "\n" +
           HelpLines({
               {"--name NAME", "the backstore's name (core/user_N/NAME; default kx28t)"},
               {"--ready FILE", "created once the ring is mapped and commands are being read"},
           }) +
           DriveOptionsHelp() +
           HelpLines({{"--delay OP#N=MS", "answer the N-th command with operation code OP (counted from the\n"
                                          "start, or from the last SIGUSR1) only after MS milliseconds"}}) +
           TraceOptionHelp() +
           HelpLines({{"--image-out FILE", "write the downloaded image to FILE when a commit starts the flash"}}) +
           HelpOptionHelp() +
           "\n"
           "Faults (--fail RULE, repeatable), only those a drive itself shows. Requests are the\n"
           "commands, numbered from 1 as the ring delivers them, the kernel's own commands included:\n" +
           DriveFaultsHelp() +
           "\n"
           "The kernel's target core copies into the ring only as many CDB bytes as it counts for the\n"
           "operation code: 10 for WRITE BUFFER (3Bh). Bytes 10 and 11 of the drive's commit command, its\n"
           "key, never arrive, so the drive served here cannot check them (the trace says so once).\n";
}

// Stands in the letter's place in trace lines; the ring itself knows no drive letters.
constexpr char kLetter = 'D';

// One --delay rule: "3B#2=500" holds back the answer to the second command with operation code 3Bh
// by 500 ms.
struct Delay {
    uint8_t opcode;
    uint32_t occurrence;
    uint32_t milliseconds;
};

struct Options {
    std::string name = "kx28t";
    std::string readyPath, imagePath;
    DriveOptions drive;
    std::vector<Delay> delays;
};

constexpr char kProgram[] = "kx28t-tcmu";

[[noreturn]] void Usage(const std::string &message)
{
    UsageError(kProgram, message);
}

// Reads the command line. --fail is handled here, ahead of the shared Take that also knows it,
// because this program accepts fewer kinds of rule.
Options Parse(int argc, char **argv)
{
    Options o;
    const std::string help = Help();
    OptionReader r(kProgram, help.c_str(), argc, argv);
    while (r.Next()) {
        const std::string &a = r.Option();
        if (a == "--name") {
            o.name = r.Value();
        } else if (a == "--ready") {
            o.readyPath = r.Value();
        } else if (a == "--fail") {
            std::string rule = r.Value(), message;
            std::optional<Fault> f = ParseFault(rule, &message);
            if (!f) {
                Usage(message);
            }
            // Failures of the host's device control, of opening a letter or of a drive that
            // vanishes happen on the initiator's side, not in the drive.
            if (!IsDriveFault(f->kind)) {
                Usage("rule \"" + rule + "\" is not something a drive does: only OP#N:check=..., OP#N:status=... "
                      "and reset@N");
            }
            o.drive.faults.push_back(*f);
        } else if (a == "--delay") {
            std::string rule = r.Value();
            // The '#' must be at index 2, so the operation code has exactly two characters. In
            // "3B#2=500" the '=' is at 4 and the parts are "3B", "2" and "500".
            size_t hash = rule.find('#'), equals = rule.find('=');
            if (hash != 2 || equals == std::string::npos || equals < hash) {
                Usage("bad --delay \"" + rule + "\": expected OP#N=MS");
            }
            // The limit 0xFF makes the cast to uint8_t lossless; a delay can be at most 3600000
            // ms, one hour.
            o.delays.push_back({(uint8_t)r.Number(rule.substr(0, 2), 16, 0xFF, "operation code"),
                                r.Number(rule.substr(3, equals - 3), 10, 0xFFFFFFFFu, "occurrence"),
                                r.Number(rule.substr(equals + 1), 10, 3600000, "delay")});
        } else if (a == "--image-out") {
            o.imagePath = r.Value();
        } else if (!o.drive.Take(r)) {
            Usage("unknown option \"" + a + "\"");
        }
    }
    return o;
}

// The handlers do no more than set these flags, as little else is allowed in a signal handler. The
// ring's Serve is given g_stop; Execute takes and clears g_mark.
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_mark = 0;

// Saving the state is left to main, once Serve has returned.
void OnStop(int)
{
    g_stop = 1;
}

// Takes effect when the next command arrives, not at the signal itself; several signals before
// that command count as one mark.
void OnMark(int)
{
    g_mark = 1;
}

// The drive model behind the ring: one target drive, its fault rules and its trace. Time is the
// monotonic clock; commands are numbered from 1 as the ring delivers them.
class RingModel : public tcmu::Model {
public:
    // Works on its own copy of the drive, so main reads the result back through Drive(). The two
    // report callbacks capture this, so a RingModel must not be copied or moved.
    RingModel(const OpticalState &drive, const Options &options, std::ostream *trace)
        : options_(options), trace_(trace)
    {
        drive_.state = drive;
        report_.misuse = [this](const std::string &why) { Note(std::string("misuse ") + kLetter + ": " + why); };
        report_.flash = [this](const std::string &event) { Note(std::string("flash ") + kLetter + ": " + event); };
    }

    const OpticalState &Drive() const { return drive_.state; }

    // Flushes after each line, so that someone following the trace sees a command as soon as it is
    // noted, even while a delay is running. Without --trace it does nothing.
    void Note(const std::string &line)
    {
        if (trace_ != nullptr) {
            *trace_ << line << '\n';
            trace_->flush();
        }
    }

    // Handles one command from the ring: counts it, applies a reset that is due, lets the fault
    // rules or the drive answer, notes both in the trace, fills in the answer and last sleeps for
    // a delay rule. The answer is held back simply by not returning. The CDB must have at least
    // one byte.
    void Execute(tcmu::Command &command, tcmu::Answer *answer) override
    {
        if (g_mark) {
            // Cleared before the counts, so that a signal arriving meanwhile is kept for the next
            // command.
            g_mark = 0;
            delayCounts_.fill(0);
            Note("mark: delay rules count from here");
        }
        const uint8_t opcode = command.cdb[0];
        // Three counts, each starting at 1: all commands, those with this operation code since the
        // start (for fault rules), and those since the last mark (for delay rules). If five
        // commands with code 00h came before a mark, the next one has nth 6 but delayNth 1.
        const uint32_t number = ++requests_;
        const uint32_t nth = ++counts_[opcode];
        const uint32_t delayNth = ++delayCounts_[opcode];
        if (opcode == 0x3B && !keyNoted_) {
            keyNoted_ = true;
            Note("note: WRITE BUFFER arrives as 10 CDB bytes; bytes 10 and 11 of the commit "
                 "(the drive's key) never arrive and are not checked");
        }
        RequestFaults faults;
        faults.rules = &options_.drive.faults;
        const RequestPlace place{opcode, number, nth};
        // The reset comes before the command is served, so the command meets a drive that has
        // already been reset.
        if (BusResetBefore(faults, number)) {
            Note("reset");
            ResetDrive(drive_.state);
        }

        // Built before the drive answers but written only together with the answer, so misuse and
        // flash notes made while serving stand above the command's own line. Data to be read does
        // not exist yet, hence the null pointer for it.
        std::string line = TraceRequest(number, kLetter, command.cdb, command.cdbLength, command.dataIn,
                                        (uint32_t)command.data.size(), 0,
                                        command.dataIn ? nullptr : command.data.data());
        // The lambda is the drive's own way of answering; AnswerWithFaults gets it as a callback
        // so that a rule can answer in the drive's place.
        FaultyAnswer result = AnswerWithFaults(faults, place, [&] {
            DriveRequest request;
            request.cdb = command.cdb;
            request.cdbLength = command.cdbLength;
            request.dataIn = command.dataIn;
            request.data = command.data.empty() ? nullptr : command.data.data();
            request.dataLength = (uint32_t)command.data.size();
            // Milliseconds of the monotonic clock, so that setting the system's time neither
            // shortens nor stretches a flash write.
            uint64_t now = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
            return ServeDriveRequest(drive_, now, request, report_);
        });
        Note(line + TraceAnswer(result));
        answer->status = result.status;
        answer->transferred = command.dataIn ? result.transferred : 0;
        if (result.withSense) {
            uint8_t fixed[18];
            uint32_t n = FixedSense(result.sense, fixed, sizeof fixed);
            answer->sense.assign(fixed, fixed + n);
        }
        // The command has still been counted for the delay rules above, although none is applied
        // to it.
        if (result.rule != nullptr && result.rule->kind == Fault::Kind::Status) {
            return;  // the target's own answer: the drive saw nothing, and no delay rule applies
        }
        SaveImageOnCommit();

        // Every matching rule sleeps, so two rules for the same command add up. The drive has
        // already carried out the command by now; only its answer is late.
        for (const Delay &d : options_.delays) {
            if (d.opcode == opcode && d.occurrence == delayNth) {
                Note("delay " + std::to_string(d.milliseconds) + " ms");
                std::this_thread::sleep_for(std::chrono::milliseconds(d.milliseconds));
                Note("delay over");
            }
        }
    }

private:
    // The image as the drive received it, once a commit has started the flash write.
    void SaveImageOnCommit()
    {
        const OpticalState &d = drive_.state;
        if (!d.flashing) {
            imageSaved_ = false;
            return;
        }
        if (imageSaved_ || options_.imagePath.empty()) {
            return;
        }
        // Set before the write, so that a failure is reported once and not again at each command
        // during the flash.
        imageSaved_ = true;
        std::ofstream out(options_.imagePath, std::ios::binary | std::ios::trunc);
        out.write((const char *)d.download.data(), (std::streamsize)d.download.size());
        if (!out) {
            std::fprintf(stderr, "kx28t-tcmu: cannot write the image to %s\n", options_.imagePath.c_str());
        }
    }

    // A reference to main's Options, which must outlive the model; the fault rules are used
    // through it as well.
    const Options &options_;
    std::ostream *trace_;
    ServedDrive drive_;
    DriveReport report_;
    uint32_t requests_ = 0;
    // One entry for each value of a uint8_t, so an operation code is always a valid index.
    std::array<uint32_t, 256> counts_{}, delayCounts_{};
    bool keyNoted_ = false;
    bool imageSaved_ = false;
};

}  // namespace

int main(int argc, char **argv)
{
    Options o = Parse(argc, argv);

    // The order decides which setting wins: the built-in model, then the options, then the saved
    // state if there is one.
    OpticalState drive = TargetDrive(o.drive.revision);
    o.drive.ApplyTo(drive);
    o.drive.LoadSavedState(kProgram, drive);
    std::ofstream traceFile;
    std::ostream *trace = o.drive.OpenTrace(kProgram, traceFile);

    struct sigaction stop {};
    stop.sa_handler = OnStop;  // no SA_RESTART: the ring's blocking read returns
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    // Until this handler is set, SIGUSR1 would end the program, its default action. It is
    // therefore in place before the ready file tells others that the program is running.
    struct sigaction mark {};
    mark.sa_handler = OnMark;
    sigaction(SIGUSR1, &mark, nullptr);

    RingModel model(drive, o, trace);
    tcmu::Ring ring;
    std::string error;
    if (!ring.Open(o.name, &error)) {
        std::fprintf(stderr, "kx28t-tcmu: %s\n", error.c_str());
        return 1;
    }
    model.Note("serving " + o.name + " on " + ring.DevicePath());
    if (!o.readyPath.empty()) {
        // The temporary stream is closed at the end of the statement, so the path is written out
        // before Serve starts to block.
        std::ofstream(o.readyPath) << ring.DevicePath() << '\n';
    }
    bool ok = ring.Serve(model, &g_stop, &error);
    if (!ok) {
        std::fprintf(stderr, "kx28t-tcmu: %s\n", error.c_str());
    }
    // The state is saved after a ring error too. A failed save turns the exit status into 1 even
    // when the ring ended well.
    if (!o.drive.statePath.empty() && !SaveState(model.Drive(), o.drive.statePath)) {
        std::fprintf(stderr, "kx28t-tcmu: cannot save the drive state to %s\n", o.drive.statePath.c_str());
        ok = false;
    }
    model.Note("stopped");
    return ok ? 0 : 1;
}
