// The Linux device host on the real kernel, against drives that behave in known ways. The guest
// that runs this program names them in the environment:
//   KX28T_CONTRACT_EMPTY     letter of an empty drive that refuses READ BUFFER with 02h/3Ah
//   KX28T_CONTRACT_IDENTITY  INQUIRY bytes 8.. of that drive
//   KX28T_CONTRACT_DISC      letter of a drive holding a disc that refuses WRITE BUFFER (05h/20h)
//   KX28T_CONTRACT_WRITABLE  letter of a drive that takes WRITE BUFFER mode 06h
// A situation none of them offers is skipped with the reason.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/linux/linux_sys.h"
#include "platform/passthrough.h"
#include "tests/contract/contract_host.h"

namespace kx28t::contract {
namespace {

std::string Env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

wchar_t LetterOf(const char *name)
{
    std::string value = Env(name);
    return value.empty() ? 0 : (wchar_t)value[0];
}

class LinuxRealHost : public ContractHost {
public:
    Staged Arrange(const PassCase &c) override
    {
        const std::string name = c.name;
        wchar_t empty = LetterOf("KX28T_CONTRACT_EMPTY");
        if (name == "ReadyCheckWithoutDisc" || name == "IdentityRead" || name == "IdentityBlockRefused") {
            return Need(empty, "KX28T_CONTRACT_EMPTY");
        }
        if (name == "DownloadPieceNotSupported") {
            return Need(LetterOf("KX28T_CONTRACT_DISC"), "KX28T_CONTRACT_DISC");
        }
        if (name == "DownloadPieceAccepted") {
            return Need(LetterOf("KX28T_CONTRACT_WRITABLE"), "KX28T_CONTRACT_WRITABLE");
        }
        if (c.outcome == Outcome::DeviceFailure) {
            // The kernel's fault options of scsi_debug leave a command unanswered, but the error
            // handling that follows takes a minute or more per command and resets the target.
            return Staged{"a real drive cannot be made to fail below the drive on demand", 0};
        }
        return Staged{"no real drive answers " + name + " this way", 0};
    }

    std::string Identity() override { return Env("KX28T_CONTRACT_IDENTITY"); }

    // The kernel does not show the time-out it applied to a command that was answered.
    std::optional<uint32_t> LastTimeoutMs() override { return std::nullopt; }

    wchar_t OpticalLetter() override
    {
        wchar_t letter = LetterOf("KX28T_CONTRACT_EMPTY");
        return letter != 0 ? letter : L'D';
    }
    // Letters run from D: up to the last sr device; Z: is free on any machine with fewer than 23.
    wchar_t NonOpticalLetter() override { return L'Z'; }

    std::string DenyOpen() override { return DropRights(); }
    std::string DenyPollingControl() override { return DropRights(); }
    void AllowAccess() override
    {
        if (dropped_) {
            if (seteuid(0) != 0 || setegid(0) != 0) {
                abort();
            }
            dropped_ = false;
        }
    }
    uint32_t AccessDeniedCode() override { return EACCES; }

    std::optional<bool> PollingStopped() override
    {
        char node[32];
        int number = 0;
        if (!LinuxOpticalNode(OpticalLetter(), node, &number)) {
            return std::nullopt;
        }
        std::ifstream in("/sys/block/sr" + std::to_string(number) + "/events_poll_msecs");
        std::string value;
        if (!(in >> value)) {
            return std::nullopt;
        }
        return value == "0";
    }

private:
    static Staged Need(wchar_t letter, const char *variable)
    {
        if (letter == 0) {
            return Staged{std::string("no such drive on this machine (") + variable + " is not set)", 0};
        }
        return Staged{"", letter};
    }

    // Runs on as the unprivileged user "nobody" until AllowAccess.
    std::string DropRights()
    {
        if (geteuid() != 0) {
            return "taking rights away needs a process that can give them back (run as root)";
        }
        if (setegid(65534) != 0 || seteuid(65534) != 0) {
            return "cannot switch to the user nobody";
        }
        dropped_ = true;
        return "";
    }

    bool dropped_ = false;
};

}  // namespace

ContractHost &Host()
{
    static LinuxRealHost host;
    return host;
}

}  // namespace kx28t::contract
