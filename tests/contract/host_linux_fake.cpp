// The Linux device host over the scripted fake kernel: each case scripts the one SG_IO it must
// produce (the case's CDB, direction, length and time-out in milliseconds) and the answer.
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/passthrough.h"
#include "tests/contract/contract_host.h"
#include "tests/contract/fake_sys.h"

namespace kx28t::contract {
namespace {

using fake::FakeSys;

const char kIdentity[] = "VORTELIXBD-RE KX28T     QM03";
const char kPolling[] = "/sys/block/sr0/events_poll_msecs";

class LinuxFakeHost : public ContractHost {
public:
    void SetUp() override
    {
        sys_ = std::make_unique<FakeSys>();
        sys_->blockDevices = {"loop0", "sda", "sr0"};
        sys_->files[kPolling] = "2000\n";
    }
    void TearDown() override { sys_.reset(); }

    Staged Arrange(const PassCase &c) override
    {
        fake::SgExchange e;
        e.cdb = c.cdb;
        e.direction = c.length == 0 ? SG_DXFER_NONE : c.direction == SCSI_DIR_IN ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
        e.length = c.length;
        e.timeoutMs = c.timeoutSeconds * 1000;
        // Bytes a kernel may have copied before the command went wrong: the host must not pass
        // them on.
        std::vector<uint8_t> partial(32, 0xEE);
        switch (c.outcome) {
        case Outcome::Good:
            if (c.cdb[0] == 0x12) {
                e.answer.data.assign(36, 0);
                e.answer.data[0] = 0x05;  // CD/DVD device
                memcpy(e.answer.data.data() + 8, kIdentity, 28);
            }
            break;
        case Outcome::CheckCondition:
            e.answer.status = 0x02;
            e.answer.driverStatus = 0x08;
            e.answer.sense = {0x70, 0, c.senseKey, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, c.asc, c.ascq, 0, 0, 0, 0};
            e.answer.data = partial;
            break;
        case Outcome::OtherStatus:
            // The drive's status, no sense; a kernel may have copied bytes before it.
            e.answer.status = c.status;
            e.answer.data = partial;
            break;
        case Outcome::DeviceFailure:
            // Without data: the ioctl itself fails. With data: it succeeds but the host adapter
            // reports a failure (DID_ERROR) after some bytes arrived.
            if (c.length == 0) {
                e.answer.error = ENXIO;
            } else {
                e.answer.hostStatus = 0x07;
                e.answer.data = partial;
            }
            break;
        }
        sys_->Expect(e);
        return Staged{"", L'D'};
    }

    std::string Identity() override { return kIdentity; }
    std::optional<uint32_t> LastTimeoutMs() override { return sys_->lastHeader.timeout; }
    wchar_t OpticalLetter() override { return L'D'; }
    wchar_t NonOpticalLetter() override { return L'E'; }

    std::string DenyOpen() override
    {
        sys_->openErrors["/dev/sr0"] = EACCES;
        return "";
    }
    std::string DenyPollingControl() override
    {
        sys_->writeErrors[kPolling] = EACCES;
        return "";
    }
    void AllowAccess() override
    {
        sys_->openErrors.clear();
        sys_->writeErrors.clear();
    }
    uint32_t AccessDeniedCode() override { return EACCES; }
    std::optional<bool> PollingStopped() override { return sys_->files[kPolling] == "0\n"; }

private:
    std::unique_ptr<FakeSys> sys_;
};

}  // namespace

ContractHost &Host()
{
    static LinuxFakeHost host;
    return host;
}

}  // namespace kx28t::contract
