// platform/device.h served by the installed simulated machine.
#include "platform/device.h"

#include "sim/machine.h"

using kx28t::sim::Handle;
using kx28t::sim::Installed;

namespace {

// Without an installed machine there are no drives at all.
uint32_t g_lastErrorWithoutMachine;

// A PlatDevice pointer is a simulated Handle under another type. This cast must mirror the one in
// PlatOpenDevice, and neither of them checks the pointer.
Handle *ToHandle(PlatDevice *device) { return reinterpret_cast<Handle *>(device); }

}  // namespace

unsigned PlatGetDriveType(const wchar_t *rootPath)
{
    return Installed() != nullptr ? Installed()->GetDriveType(rootPath) : (unsigned)PLAT_DRIVE_NO_ROOT_DIR;
}

PlatDevice *PlatOpenDevice(const wchar_t *devicePath, int access)
{
    // The error is kept in this file because PlatGetLastError has no machine to ask while none is
    // installed.
    if (Installed() == nullptr) {
        g_lastErrorWithoutMachine = kx28t::sim::kErrorFileNotFound;
        return nullptr;
    }
    return reinterpret_cast<PlatDevice *>(Installed()->OpenDevice(devicePath, access));
}

int PlatPassThrough(PlatDevice *device, ScsiPassThroughRequest *request)
{
    if (Installed() == nullptr) {
        g_lastErrorWithoutMachine = kx28t::sim::kErrorInvalidHandle;
        return 0;
    }
    return Installed()->PassThrough(ToHandle(device), request);
}

int PlatMediaChangeControl(PlatDevice *device, uint8_t prevent)
{
    if (Installed() == nullptr) {
        g_lastErrorWithoutMachine = kx28t::sim::kErrorInvalidHandle;
        return 0;
    }
    return Installed()->MediaChangeControl(ToHandle(device), prevent);
}

int PlatClaimDrive(const wchar_t *devicePath)
{
    if (Installed() == nullptr) {
        g_lastErrorWithoutMachine = kx28t::sim::kErrorFileNotFound;
        return PLAT_CLAIM_FAILED;
    }
    // Taken and Held stay distinct for the caller, and every other result, including a value added
    // later, becomes PLAT_CLAIM_FAILED.
    switch (Installed()->ClaimDrive(devicePath)) {
    case kx28t::sim::Machine::Claim::Taken:
        return PLAT_CLAIM_TAKEN;
    case kx28t::sim::Machine::Claim::Held:
        return PLAT_CLAIM_HELD;
    default:
        return PLAT_CLAIM_FAILED;
    }
}

void PlatCloseDevice(PlatDevice *device)
{
    // With no machine installed, closing does nothing and leaves the recorded error as it was.
    if (Installed() != nullptr) {
        Installed()->CloseDevice(ToHandle(device));
    }
}

uint32_t PlatGetLastError(void)
{
    // Once a machine is installed its own error is reported, so a failure recorded before that can
    // no longer be seen through this call.
    return Installed() != nullptr ? Installed()->LastError() : g_lastErrorWithoutMachine;
}
