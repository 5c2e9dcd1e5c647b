// The simulated machine: a target drive at D: (tray closed, no disc) and a disk at C:. Outcomes
// the drive model does not give by itself are injected as faults.
#include <memory>
#include <sstream>
#include <string>

#include "platform/passthrough.h"
#include "sim/machine.h"
#include "tests/contract/contract_host.h"

namespace kx28t::contract {
namespace {

using sim::Fault;

class SimHost : public ContractHost {
public:
    void SetUp() override
    {
        // One static SimHost serves every case, so the text of the case before has to go, or
        // LastTimeoutMs could read an old request.
        trace_.str("");
        machine_ = std::make_unique<sim::Machine>();
        machine_->UseVirtualClock(true);
        machine_->SetTrace(&trace_);
        machine_->SetDrive('C', sim::DriveKind::Disk);
        machine_->SetOptical('D', sim::TargetDrive("QM03"));
        sim::Install(machine_.get());
    }
    void TearDown() override
    {
        // Taken out before the machine is destroyed, so that the installed pointer is not left
        // dangling.
        sim::Install(nullptr);
        machine_.reset();
    }

    Staged Arrange(const PassCase &c) override
    {
        switch (c.outcome) {
        case Outcome::Good:
            // Only WRITE BUFFER needs the drive prepared; other good cases run against the state
            // SetUp left.
            if (c.cdb[0] == 0x3B) {
                // A piece is taken only inside an open download.
                sim::OpticalState &d = *machine_->Optical('D');
                d.downloadOpen = true;
                d.download.assign(sim::kImageSize, 0);
                d.received.assign(sim::kImageSize, false);
            }
            break;
        case Outcome::CheckCondition:
            // The drive model answers a ready check without a disc by itself.
            if (c.cdb[0] != 0x00) {
                Fault f;
                f.kind = Fault::Kind::CheckCondition;
                f.opcode = c.cdb[0];
                // A case may accept any qualifier, but the sense must hold a definite one, so 0 is
                // sent.
                f.sense = sim::Sense{c.senseKey, c.asc, c.ascq == kAnyQualifier ? (uint8_t)0 : c.ascq, 0, false};
                machine_->AddFault(f);
            }
            break;
        case Outcome::OtherStatus: {
            Fault f;
            f.kind = Fault::Kind::Status;
            f.opcode = c.cdb[0];
            f.status = c.status;
            machine_->AddFault(f);
            break;
        }
        case Outcome::DeviceFailure: {
            Fault f;
            f.kind = Fault::Kind::IoctlError;
            f.opcode = c.cdb[0];
            // The request itself fails here, so the fault carries an error code where the case
            // above carries a SCSI status.
            f.error = sim::kErrorIoDevice;
            machine_->AddFault(f);
            break;
        }
        }
        // An empty text means the case can run; the letter is the one SetUp gave the optical
        // drive.
        return Staged{"", L'D'};
    }

    std::string Identity() override { return "VORTELIXBD-RE KX28T     QM03"; }

    // The machine's trace shows each request's time-out: "req N D: ... | in 0 t5 -> ...".
    std::optional<uint32_t> LastTimeoutMs() override
    {
        std::istringstream lines(trace_.str());
        std::string line, last;
        while (std::getline(lines, line)) {
            // Later matches overwrite earlier ones, so the last request in the trace remains. The
            // second test catches a line with no text before "req".
            if (line.find(" req ") != std::string::npos || line.rfind("req ", 0) == 0) {
                last = line;
            }
        }
        // Searching from " | " skips a " t" in the part before it. "| in 0 t5 -> ..." leaves "5 ->
        // ...", stoul stops after the 5, and the result is 5000. With no request traced, last is
        // empty and both searches fail.
        size_t at = last.find(" t", last.find(" | "));
        if (at == std::string::npos) {
            return std::nullopt;
        }
        return (uint32_t)std::stoul(last.substr(at + 2)) * 1000u;
    }

    wchar_t OpticalLetter() override { return L'D'; }
    wchar_t NonOpticalLetter() override { return L'Q'; }

    std::string DenyOpen() override
    {
        Fault f;
        f.kind = Fault::Kind::OpenError;
        // Matched by letter, since an open has no opcode.
        f.letter = 'D';
        f.error = sim::kErrorAccessDenied;
        machine_->AddFault(f);
        return "";
    }
    std::string DenyPollingControl() override
    {
        return "the simulated machine refuses rights only when a device is opened";
    }
    void AllowAccess() override {}
    uint32_t AccessDeniedCode() override { return sim::kErrorAccessDenied; }
    std::optional<bool> PollingStopped() override { return machine_->PollingStopped('D'); }

private:
    std::unique_ptr<sim::Machine> machine_;
    std::ostringstream trace_;
};

}  // namespace

ContractHost &Host()
{
    static SimHost host;
    return host;
}

}  // namespace kx28t::contract
