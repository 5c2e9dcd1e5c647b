/*
 * Plays the device layer against one global Host: a platform call records what was asked there,
 * then takes its result from what the test has scripted. Drives are found by the letter in the
 * path, and a handle points into g_devices. A pass-through request is recorded first and then
 * given to the responder, whose Answer becomes status, sense or data in the caller's record.
 * Failures leave their code in g_lastError. All of this state is global, so reset() has to run
 * between tests.
 */
#include "fake_device.h"

#include <algorithm>
#include <cstring>
#include <deque>

// A closed device keeps its record with open cleared, so later use of the handle is recognised and
// counted as misuse.
struct PlatDevice {
    char letter;
    int access;
    bool open;
};

namespace fake {
namespace {

Host g_host;
std::deque<PlatDevice> g_devices;   // stable addresses for the handles given out
uint32_t g_lastError;

char LetterOfPath(const wchar_t *path)
{
    // "E:\" or "\\.\E:": the letter is the character before the first colon.
    const wchar_t *colon = wcschr(path, L':');
    // Without a colon, or with nothing before it, the result is '?', which fails the A to Z checks
    // made before driveTypes is indexed.
    return colon != nullptr && colon > path ? (char)colon[-1] : '?';
}

}  // namespace

Answer Answer::good(std::vector<uint8_t> bytes)
{
    Answer a;
    a.data = std::move(bytes);
    return a;
}

Answer Answer::check(uint8_t key, uint8_t asc, uint8_t ascq, uint32_t information)
{
    Answer a;
    a.kind = CheckCondition;
    a.sense[0] = 0x70;
    a.sense[2] = key;
    // INFORMATION is stored high byte first: 0x0001F000 becomes 00 01 F0 00 in bytes 3 to 6.
    a.sense[3] = (uint8_t)(information >> 24);
    a.sense[4] = (uint8_t)(information >> 16);
    a.sense[5] = (uint8_t)(information >> 8);
    a.sense[6] = (uint8_t)information;
    // Ten more bytes follow byte 7, so the sense data is 18 bytes long and the rest of the array
    // stays zero.
    a.sense[7] = 10;
    a.sense[12] = asc;
    a.sense[13] = ascq;
    return a;
}

Answer Answer::failure(uint32_t errorCode)
{
    Answer a;
    a.kind = DeviceControlFailure;
    a.error = errorCode;
    return a;
}

Answer Answer::statusOnly(uint8_t scsiStatus)
{
    Answer a;
    a.kind = OtherStatus;
    a.status = scsiStatus;
    return a;
}

Answer Answer::after(uint32_t ms) const
{
    Answer a = *this;
    a.takesMs = ms;
    return a;
}

std::vector<uint8_t> Request::cdb() const
{
    return std::vector<uint8_t>(received.spt.Cdb, received.spt.Cdb + received.spt.CdbLength);
}

int Host::count(Event::Kind kind, char letter) const
{
    return (int)std::count_if(events.begin(), events.end(), [&](const Event &e) {
        return e.kind == kind && (letter == 0 || e.letter == letter);
    });
}

Host &host() { return g_host; }

void reset()
{
    // Dropping the old host also drops its responder; handles opened before this point dangle once
    // g_devices is cleared.
    g_host = Host{};
    g_devices.clear();
    g_lastError = 0;
}

}  // namespace fake

using fake::g_host;

unsigned PlatGetDriveType(const wchar_t *rootPath)
{
    g_host.rootQueries.push_back(rootPath);
    char letter = fake::LetterOfPath(rootPath);
    if (letter < 'A' || letter > 'Z')
        return PLAT_DRIVE_NO_ROOT_DIR;
    return g_host.driveTypes[letter - 'A'];
}

PlatDevice *PlatOpenDevice(const wchar_t *devicePath, int access)
{
    g_host.openPaths.push_back(devicePath);
    char letter = fake::LetterOfPath(devicePath);
    auto failure = g_host.openFailures.find(letter);
    bool exists = letter >= 'A' && letter <= 'Z' && g_host.driveTypes[letter - 'A'] != PLAT_DRIVE_NO_ROOT_DIR &&
                  g_host.driveTypes[letter - 'A'] != PLAT_DRIVE_UNKNOWN;
    // A scripted failure comes before the drive check, so its code is reported even for a letter
    // that has no drive.
    if (failure != g_host.openFailures.end() || !exists) {
        fake::g_lastError = failure != g_host.openFailures.end() ? failure->second : 2;  // file not found
        g_host.events.push_back({fake::Event::OpenFailed, letter, access});
        return nullptr;
    }
    g_host.events.push_back({fake::Event::Open, letter, access});
    g_host.openHandles++;
    fake::g_devices.push_back(PlatDevice{letter, access, true});
    return &fake::g_devices.back();
}

int PlatPassThrough(PlatDevice *device, ScsiPassThroughRequest *request)
{
    // A misused handle is turned away before anything is recorded, so it shows up in misuse but
    // not in requests or events.
    if (device == nullptr || !device->open || device->access != PLAT_ACCESS_PASSTHROUGH) {
        g_host.misuse++;
        fake::g_lastError = 6;  // invalid handle
        return 0;
    }
    fake::Request seen;
    seen.letter = device->letter;
    seen.received = *request;
    const ScsiPassThroughDirect &spt = request->spt;
    if (spt.DataBuffer != nullptr && spt.DataTransferLength != 0) {
        const uint8_t *p = static_cast<const uint8_t *>(spt.DataBuffer);
        if (spt.DataIn == SCSI_DIR_IN)
            seen.bufferZeroOnEntry = std::all_of(p, p + spt.DataTransferLength, [](uint8_t b) { return b == 0; });
        else
            seen.dataOut.assign(p, p + spt.DataTransferLength);
    }
    // Recorded before the responder runs, so a responder can number the current request as
    // requests.size() - 1. Requests and PassThrough events are added in pairs and keep the same
    // order.
    g_host.requests.push_back(seen);
    g_host.events.push_back({fake::Event::PassThrough, device->letter});

    fake::Answer answer = g_host.responder ? g_host.responder(seen) : fake::Answer::check(0x05, 0x20, 0x00);
    g_host.clockMs += answer.takesMs;
    switch (answer.kind) {
    case fake::Answer::DeviceControlFailure:
        fake::g_lastError = answer.error;
        return 0;
    case fake::Answer::CheckCondition:
        request->spt.ScsiStatus = SCSI_STATUS_CHECK_CONDITION;
        // Copies as many bytes as SenseBuf holds, which must not exceed the 32 bytes of
        // Answer::sense.
        memcpy(request->SenseBuf, answer.sense.data(), sizeof(request->SenseBuf));
        return 1;
    case fake::Answer::OtherStatus:
        request->spt.ScsiStatus = answer.status;
        return 1;
    case fake::Answer::Good:
        request->spt.ScsiStatus = SCSI_STATUS_GOOD;
        if (spt.DataIn == SCSI_DIR_IN && spt.DataBuffer != nullptr) {
            // A long answer is cut to the caller's buffer and a short one leaves the rest as it
            // was: 36 bytes for a 96-byte request change only the first 36.
            size_t n = std::min<size_t>(answer.data.size(), spt.DataTransferLength);
            if (n != 0)
                memcpy(spt.DataBuffer, answer.data.data(), n);
        }
        return 1;
    }
    return 0;
}

int PlatMediaChangeControl(PlatDevice *device, uint8_t prevent)
{
    // Recorded before the checks, so refused controls are counted too.
    g_host.events.push_back({fake::Event::MediaChange, device->letter, device->access, prevent});
    if (!device->open || device->access != PLAT_ACCESS_ATTRIBUTES)
        g_host.misuse++;
    if (!device->open || device->access != PLAT_ACCESS_ATTRIBUTES || g_host.mediaChangeError != 0) {
        fake::g_lastError = g_host.mediaChangeError != 0 ? g_host.mediaChangeError : 6;
        return 0;
    }
    return 1;
}

void PlatCloseDevice(PlatDevice *device)
{
    if (!device->open)
        g_host.misuse++;
    g_host.events.push_back({fake::Event::Close, device->letter, device->access});
    device->open = false;
    g_host.openHandles--;
}

int PlatClaimDrive(const wchar_t *devicePath)
{
    g_host.claims.push_back(devicePath);
    char letter = fake::LetterOfPath(devicePath);
    auto failure = g_host.claimErrors.find(letter);
    // Looked up before heldElsewhere, so a letter in both gives PLAT_CLAIM_FAILED.
    if (failure != g_host.claimErrors.end()) {
        fake::g_lastError = failure->second;
        return PLAT_CLAIM_FAILED;
    }
    if (g_host.heldElsewhere.find(letter) != std::string::npos) {
        fake::g_lastError = 183;  // already exists
        return PLAT_CLAIM_HELD;
    }
    return PLAT_CLAIM_TAKEN;
}

uint32_t PlatGetLastError(void) { return fake::g_lastError; }
