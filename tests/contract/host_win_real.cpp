// The Windows device host on a real SCSI stack: the drive model served by a Linux kernel
// (kx28t-tcmu through tcm_loop), reached as \\.\D: by this 32-bit program under 32-bit Wine, which
// turns each pass-through request into SG_IO on the drive's /dev/srN. The real-stack guest serves
// the model for this program with one fault rule: its third WRITE BUFFER answers RESERVATION
// CONFLICT (the kernel itself sends none). A situation the served model, the kernel or Wine cannot
// be brought into is skipped with the reason.
#include <windows.h>

#include <string.h>

#include <string>

#include "platform/device.h"
#include "platform/passthrough.h"
#include "tests/contract/contract_host.h"

namespace kx28t::contract {
namespace {

constexpr wchar_t kDrive = L'D';
// The served model's identity: INQUIRY bytes 8 to 35.
const char kIdentity[] = "VORTELIXBD-RE KX28T     QM03";
// Byte 9 of WRITE BUFFER mode 01h: the model opens a download only with it.
constexpr uint8_t kOpenDownloadKey = 0xA5;

class WinRealHost : public ContractHost {
public:
    Staged Arrange(const PassCase &c) override
    {
        const std::string name = c.name;
        if (name == "ReadyCheckWithoutDisc" || name == "IdentityRead") {
            return Staged{"", kDrive};  // the model's own answers (its tray is empty)
        }
        if (name == "DownloadPieceReservationConflict") {
            return Staged{"", kDrive};  // the fault rule the guest serves the model with
        }
        if (name == "IdentityBlockTaskSetFull") {
            // Seen in the guest: the kernel sent the command again at once and passed on the GOOD
            // answer of the second try; it gives up only after the command's whole time-out.
            return Staged{"the kernel retries a command answered TASK SET FULL until its time-out, so the "
                          "status does not reach the program in a test's time",
                          0};
        }
        if (name == "DownloadPieceAccepted") {
            // A piece is taken only inside an open download: the model is asked to open one.
            if (!OpenDownload()) {
                return Staged{"the served model did not open a download", 0};
            }
            return Staged{"", kDrive};
        }
        if (c.outcome == Outcome::DeviceFailure) {
            return Staged{"a served drive cannot be made to fail below the drive on demand", 0};
        }
        if (name == "ReadyCheckBusy") {
            return Staged{"the kernel retries a command answered BUSY, and sends TEST UNIT READY itself on "
                          "every open",
                          0};
        }
        return Staged{"the served model does not answer " + name + " this way", 0};
    }

    std::string Identity() override { return kIdentity; }

    // Wine does not show the time-out it handed to SG_IO.
    std::optional<uint32_t> LastTimeoutMs() override { return std::nullopt; }

    wchar_t OpticalLetter() override { return kDrive; }
    // The guest's Wine prefix has C:, D: and Z: only.
    wchar_t NonOpticalLetter() override { return L'Q'; }

    std::string DenyOpen() override { return kNoRights; }
    std::string DenyPollingControl() override { return kNoRights; }
    void AllowAccess() override {}
    uint32_t AccessDeniedCode() override { return ERROR_ACCESS_DENIED; }

    std::optional<bool> PollingStopped() override { return std::nullopt; }
    std::string PollingControlMissing() override
    {
        return "Wine answers IOCTL_STORAGE_MCN_CONTROL as not supported; the kernel's own polling goes on";
    }

private:
    static constexpr const char *kNoRights =
        "Wine runs as the guest's root and enforces no Windows rights on the device";

    bool OpenDownload()
    {
        PlatDevice *device = PlatOpenDevice(L"\\\\.\\D:", PLAT_ACCESS_PASSTHROUGH);
        if (device == NULL) {
            return false;
        }
        ScsiPassThroughRequest request;
        memset(&request, 0, sizeof(request));
        request.spt.Length = sizeof(request.spt);
        request.spt.CdbLength = 12;
        request.spt.SenseInfoLength = 24;
        request.spt.DataIn = SCSI_DIR_OUT;
        request.spt.TimeOutValue = 60;
        request.spt.SenseInfoOffset = SPT_SENSE_OFFSET;
        request.spt.Cdb[0] = 0x3B;
        request.spt.Cdb[1] = 0x01;
        request.spt.Cdb[9] = kOpenDownloadKey;
        int carried = PlatPassThrough(device, &request);
        PlatCloseDevice(device);
        return carried != 0 && request.spt.ScsiStatus == SCSI_STATUS_GOOD;
    }
};

}  // namespace

ContractHost &Host()
{
    static WinRealHost host;
    return host;
}

}  // namespace kx28t::contract
