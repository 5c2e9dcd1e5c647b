#include "sim/machine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "platform/device.h"
#include "platform/hooks.h"

// Trace format, one event per line; with the virtual clock every line starts with "@MS " (the
// machine's time in milliseconds), with the real clock there is no time at all:
//   open E: passthrough -> handle 1          open E: attributes -> error 5
//   close E: handle 1
//   req 7 E: 3c 06 00 1e c0 00 00 01 00 00 00 00 | in 256 t60 -> good
//   req 9 E: 3b 06 00 00 00 00 00 40 00 00 00 00 | out 16384 t60 crc 1a2b3c4d -> check 05/2c/00
//   req 9 E: ... -> ioctl error 1117         (failed at the device-control level)
//   mcn E: prevent 1 -> ok                   (media-change control)
//   debug: text                              (debugger output, line feeds as \n)
//   misuse E: why                            (protocol misuse the drive refused)
//   reset / vanish E / flash E: start QM04 / flash E: done QM04 / flash E: lost
// A request line shows the CDB bytes (CdbLength of them), the direction flag (in/out), the
// transfer length, the time-out in seconds, for data sent to a drive the CRC-32 of the data, and
// the answer: "good", "check KK/AA/QQ" (with " info N" when the INFORMATION field is valid) or
// "ioctl error CODE".

namespace kx28t::sim {

struct Handle {
    uint32_t id;
    char letter;
    int access;
};

namespace {

std::string Hex2(unsigned v)
{
    char b[4];
    snprintf(b, sizeof b, "%02x", v & 0xFFu);
    return b;
}

uint32_t Crc32(const uint8_t *data, size_t n)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) {
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFFu];
    }
    return ~crc;
}

uint32_t Be24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }

template <size_t N>
void Fill(std::array<char, N> &field, const std::string &text)
{
    field.fill(' ');
    std::memcpy(field.data(), text.data(), std::min(N, text.size()));
}

char LetterOf(const wchar_t *path, size_t at)
{
    wchar_t c = path[at];
    if (c >= L'a' && c <= L'z') {
        c = (wchar_t)(c - L'a' + L'A');
    }
    return (c >= L'A' && c <= L'Z') ? (char)c : 0;
}

uint64_t SteadyNs()
{
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Machine *g_installed;

void SleepHook(uint32_t ms)
{
    if (g_installed != nullptr) {
        g_installed->Sleep(ms);
    }
}

// The machine's time as the product's tick count: virtual or real, like its sleeps.
uint32_t ClockHook()
{
    return g_installed != nullptr ? (uint32_t)g_installed->NowMs() : 0;
}

void DebugHook(const wchar_t *text)
{
    if (g_installed == nullptr) {
        return;
    }
    std::string line = "debug: ";
    for (const wchar_t *p = text; *p != L'\0'; p++) {
        if (*p == L'\n') {
            line += "\\n";
        } else if (*p == L'\r') {
            line += "\\r";
        } else if (*p >= 0x20 && *p < 0x7F) {
            line += (char)*p;
        } else {
            char b[16];
            snprintf(b, sizeof b, "\\u%04x", (unsigned)*p);
            line += b;
        }
    }
    g_installed->TraceNote(line);
}

}  // namespace

std::array<char, 4> OpticalState::InstalledRevision() const
{
    std::array<char, 4> r{};
    std::memcpy(r.data(), identityBlock.data() + 24, 4);
    return r;
}

OpticalState OtherMakeDrive()
{
    OpticalState s;
    Fill(s.vendor, "ACMEOPT");
    Fill(s.product, "DVD-RW AD7290");
    Fill(s.revision, "1.02");
    return s;
}

OpticalState TargetDrive(const std::string &revision)
{
    OpticalState s;
    s.target = true;
    Fill(s.vendor, "VORTELIX");
    Fill(s.product, "BD-RE KX28T");
    Fill(s.revision, revision);
    // The identity block: a tag, the model, and the installed revision at bytes 24..27.
    std::memcpy(s.identityBlock.data(), "KX28T-ID", 8);
    std::memcpy(s.identityBlock.data() + 8, "BD-RE KX28T     ", 16);
    std::memcpy(s.identityBlock.data() + 24, s.revision.data(), 4);
    return s;
}

// ---- state file -------------------------------------------------------------------------------

namespace {

constexpr char kStateMagic[8] = {'K', 'X', '2', '8', 'S', 'T', 'A', '2'};

void Put(std::ostream &o, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        o.put((char)(v >> (8 * i)));
    }
}

bool Get(std::istream &in, uint64_t *v, int bytes)
{
    *v = 0;
    for (int i = 0; i < bytes; i++) {
        int c = in.get();
        if (c == EOF) {
            return false;
        }
        *v |= (uint64_t)(uint8_t)c << (8 * i);
    }
    return true;
}

}  // namespace

bool SaveState(const OpticalState &s, const std::string &path)
{
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    if (!o) {
        return false;
    }
    o.write(kStateMagic, 8);
    o.put(s.target ? 1 : 0);
    o.write(s.vendor.data(), 8);
    o.write(s.product.data(), 16);
    o.write(s.revision.data(), 4);
    o.write((const char *)s.identityBlock.data(), kIdentityBlockSize);
    uint8_t flags = (uint8_t)((s.trayOpen ? 1 : 0) | (s.disc ? 2 : 0) | (s.unitAttention ? 4 : 0) |
                              (s.downloadOpen ? 8 : 0) | (s.flashing ? 16 : 0) |
                              (s.flashNeverEnds ? 32 : 0));
    o.put((char)flags);
    Put(o, s.flashElapsedMs, 8);
    Put(o, s.flashDurationMs, 8);
    o.write(s.flashRevision.data(), 4);
    Put(o, s.flashCount, 4);
    Put(o, s.progressPolls, 4);
    Put(o, s.progressScript.size(), 4);
    for (uint32_t c : s.progressScript) {
        Put(o, c, 4);
    }
    bool hasDownload = s.download.size() == kImageSize;
    o.put(hasDownload ? 1 : 0);
    if (hasDownload) {
        o.write((const char *)s.download.data(), kImageSize);
        o.write((const char *)s.received.data(), kImageSize);
    }
    return (bool)o;
}

bool LoadState(OpticalState &s, const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    char magic[8];
    if (!in.read(magic, 8) || std::memcmp(magic, kStateMagic, 8) != 0) {
        return false;
    }
    OpticalState t;
    uint64_t v;
    if (!Get(in, &v, 1)) {
        return false;
    }
    t.target = v != 0;
    in.read(t.vendor.data(), 8);
    in.read(t.product.data(), 16);
    in.read(t.revision.data(), 4);
    in.read((char *)t.identityBlock.data(), kIdentityBlockSize);
    if (!in || !Get(in, &v, 1)) {
        return false;
    }
    t.trayOpen = v & 1;
    t.disc = v & 2;
    t.unitAttention = v & 4;
    t.downloadOpen = v & 8;
    t.flashing = v & 16;
    t.flashNeverEnds = v & 32;
    if (!Get(in, &t.flashElapsedMs, 8) || !Get(in, &t.flashDurationMs, 8)) {
        return false;
    }
    in.read(t.flashRevision.data(), 4);
    uint64_t count;
    if (!Get(in, &v, 4)) {
        return false;
    }
    t.flashCount = (uint32_t)v;
    if (!Get(in, &v, 4) || !Get(in, &count, 4) || count > 1000000) {
        return false;
    }
    t.progressPolls = (size_t)v;
    for (uint64_t i = 0; i < count; i++) {
        if (!Get(in, &v, 4)) {
            return false;
        }
        t.progressScript.push_back((uint32_t)v);
    }
    if (!Get(in, &v, 1)) {
        return false;
    }
    if (v != 0) {
        t.download.resize(kImageSize);
        t.received.resize(kImageSize);
        if (!in.read((char *)t.download.data(), kImageSize) ||
            !in.read((char *)t.received.data(), kImageSize)) {
            return false;
        }
    }
    s = std::move(t);
    return true;
}

// ---- faults -----------------------------------------------------------------------------------

std::optional<Fault> ParseFault(const std::string &rule, std::string *message)
{
    auto fail = [&](const std::string &why) -> std::optional<Fault> {
        if (message != nullptr) {
            *message = "bad fault rule \"" + rule + "\": " + why;
        }
        return std::nullopt;
    };
    auto number = [](const std::string &text, int base, uint64_t *out) {
        if (text.empty()) {
            return false;
        }
        char *end = nullptr;
        unsigned long long v = strtoull(text.c_str(), &end, base);
        if (*end != '\0') {
            return false;
        }
        *out = v;
        return true;
    };
    auto letter = [](const std::string &text) -> char {
        if (text.size() == 1 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
            return (char)(text[0] & ~0x20);
        }
        return 0;
    };
    Fault f;
    uint64_t v;
    if (rule.rfind("reset@", 0) == 0) {
        if (!number(rule.substr(6), 10, &v) || v == 0) {
            return fail("expected reset@N with N >= 1");
        }
        f.kind = Fault::Kind::BusReset;
        f.request = (uint32_t)v;
        return f;
    }
    if (rule.rfind("vanish:", 0) == 0) {
        size_t at = rule.find('@');
        if (at == std::string::npos || (f.letter = letter(rule.substr(7, at - 7))) == 0 ||
            !number(rule.substr(at + 1), 10, &v) || v == 0) {
            return fail("expected vanish:L@N");
        }
        f.kind = Fault::Kind::Vanish;
        f.request = (uint32_t)v;
        return f;
    }
    if (rule.rfind("open:", 0) == 0) {
        size_t eq = rule.find('=');
        if (eq == std::string::npos) {
            return fail("expected open:L=CODE or open:L#N=CODE");
        }
        std::string who = rule.substr(5, eq - 5);
        size_t hash = who.find('#');
        if (hash != std::string::npos) {
            if (!number(who.substr(hash + 1), 10, &v) || v == 0) {
                return fail("bad occurrence");
            }
            f.occurrence = (uint32_t)v;
            who = who.substr(0, hash);
        }
        if ((f.letter = letter(who)) == 0 || !number(rule.substr(eq + 1), 10, &v) || v == 0) {
            return fail("expected open:L=CODE or open:L#N=CODE");
        }
        f.kind = Fault::Kind::OpenError;
        f.error = (uint32_t)v;
        return f;
    }
    // OP[#N]:ioctl=CODE or OP[#N]:check=KK/AA/QQ
    size_t colon = rule.find(':');
    if (colon == std::string::npos) {
        return fail("unknown rule");
    }
    std::string what = rule.substr(0, colon);
    std::string how = rule.substr(colon + 1);
    size_t hash = what.find('#');
    if (hash != std::string::npos) {
        if (!number(what.substr(hash + 1), 10, &v) || v == 0) {
            return fail("bad occurrence");
        }
        f.occurrence = (uint32_t)v;
        what = what.substr(0, hash);
    }
    if (what == "*") {
        f.opcode = -1;
    } else if (what.size() == 2 && number(what, 16, &v)) {
        f.opcode = (int)v;
    } else {
        return fail("opcode must be two hex digits or *");
    }
    if (how.rfind("ioctl=", 0) == 0) {
        if (!number(how.substr(6), 10, &v) || v == 0) {
            return fail("expected ioctl=CODE (a non-zero Windows error code)");
        }
        f.kind = Fault::Kind::IoctlError;
        f.error = (uint32_t)v;
        return f;
    }
    if (how.rfind("check=", 0) == 0) {
        std::string s = how.substr(6);
        uint64_t k, a, q;
        if (s.size() != 8 || s[2] != '/' || s[5] != '/' || !number(s.substr(0, 2), 16, &k) ||
            !number(s.substr(3, 2), 16, &a) || !number(s.substr(6, 2), 16, &q)) {
            return fail("expected check=KK/AA/QQ (hex)");
        }
        f.kind = Fault::Kind::CheckCondition;
        f.sense.key = (uint8_t)k;
        f.sense.asc = (uint8_t)a;
        f.sense.ascq = (uint8_t)q;
        return f;
    }
    return fail("expected ioctl=CODE or check=KK/AA/QQ");
}

// ---- machine ----------------------------------------------------------------------------------

Machine::Machine() : realStartNs_(SteadyNs()) {}

Machine::Slot *Machine::SlotFor(char letter)
{
    if (letter < 'A' || letter > 'Z') {
        return nullptr;
    }
    return &slots_[(size_t)(letter - 'A')];
}

void Machine::SetDrive(char letter, DriveKind kind)
{
    Slot *s = SlotFor(letter);
    if (s != nullptr) {
        *s = Slot{};
        s->kind = kind;
        if (kind == DriveKind::Cdrom) {
            s->optical = OtherMakeDrive();
        }
    }
}

void Machine::SetOptical(char letter, const OpticalState &state)
{
    Slot *s = SlotFor(letter);
    if (s != nullptr) {
        *s = Slot{};
        s->kind = DriveKind::Cdrom;
        s->optical = state;
    }
}

OpticalState *Machine::Optical(char letter)
{
    Slot *s = SlotFor(letter);
    return (s != nullptr && s->kind == DriveKind::Cdrom) ? &s->optical : nullptr;
}

DriveKind Machine::Kind(char letter) const
{
    return (letter >= 'A' && letter <= 'Z') ? slots_[(size_t)(letter - 'A')].kind : DriveKind::None;
}

bool Machine::PollingStopped(char letter) const
{
    return letter >= 'A' && letter <= 'Z' && slots_[(size_t)(letter - 'A')].pollingStopped;
}

void Machine::AddFault(const Fault &fault)
{
    faults_.push_back(fault);
}

void Machine::UseVirtualClock(bool on)
{
    virtualClock_ = on;
    lastAdvanceMs_ = NowMs();
}

uint64_t Machine::NowMs() const
{
    if (virtualClock_) {
        return virtualNowMs_;
    }
    return (SteadyNs() - realStartNs_) / 1000000u;
}

void Machine::Sleep(uint32_t milliseconds)
{
    if (virtualClock_) {
        virtualNowMs_ += milliseconds;
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
}

void Machine::Trace(const std::string &line)
{
    if (trace_ == nullptr) {
        return;
    }
    if (inRequest_) {
        deferred_.push_back(line);  // follows the request's own line
        return;
    }
    if (virtualClock_) {
        *trace_ << '@' << virtualNowMs_ << ' ';
    }
    *trace_ << line << '\n';
    trace_->flush();
}

void Machine::TraceNote(const std::string &text)
{
    Trace(text);
}

unsigned Machine::GetDriveType(const wchar_t *rootPath)
{
    // "X:\" exactly.
    char letter = LetterOf(rootPath, 0);
    if (letter == 0 || rootPath[1] != L':' || rootPath[2] != L'\\' || rootPath[3] != L'\0') {
        return PLAT_DRIVE_NO_ROOT_DIR;
    }
    const Slot &s = *SlotFor(letter);
    if (s.gone) {
        return PLAT_DRIVE_NO_ROOT_DIR;
    }
    switch (s.kind) {
    case DriveKind::Disk:
        return PLAT_DRIVE_FIXED;
    case DriveKind::Removable:
        return PLAT_DRIVE_REMOVABLE;
    case DriveKind::Cdrom:
        return PLAT_DRIVE_CDROM;
    case DriveKind::None:
        break;
    }
    return PLAT_DRIVE_NO_ROOT_DIR;
}

Handle *Machine::OpenDevice(const wchar_t *devicePath, int access)
{
    // "\\.\X:" exactly.
    char letter = LetterOf(devicePath, 4);
    const char *mode = access == PLAT_ACCESS_PASSTHROUGH   ? "passthrough"
                       : access == PLAT_ACCESS_ATTRIBUTES ? "attributes"
                                                          : "?";
    if (devicePath[0] != L'\\' || devicePath[1] != L'\\' || devicePath[2] != L'.' ||
        devicePath[3] != L'\\' || letter == 0 || devicePath[5] != L':' || devicePath[6] != L'\0') {
        lastError_ = kErrorFileNotFound;
        Trace("open ?: " + std::string(mode) + " -> error 2");
        return nullptr;
    }
    std::string who = std::string("open ") + letter + ": " + mode;
    uint32_t nth = ++openCounts_[(size_t)(letter - 'A')];
    for (const Fault &f : faults_) {
        if (f.kind == Fault::Kind::OpenError && f.letter == letter &&
            (f.occurrence == 0 || f.occurrence == nth)) {
            lastError_ = f.error;
            Trace(who + " -> error " + std::to_string(f.error));
            return nullptr;
        }
    }
    const Slot &s = *SlotFor(letter);
    if (s.kind == DriveKind::None || s.gone) {
        lastError_ = kErrorFileNotFound;
        Trace(who + " -> error 2");
        return nullptr;
    }
    if (access != PLAT_ACCESS_PASSTHROUGH && access != PLAT_ACCESS_ATTRIBUTES) {
        lastError_ = kErrorInvalidParameter;
        Trace(who + " -> error 87");
        return nullptr;
    }
    Handle *h = new Handle{nextHandle_++, letter, access};
    handles_.push_back(h);
    Trace(who + " -> handle " + std::to_string(h->id));
    return h;
}

void Machine::CloseDevice(Handle *handle)
{
    auto it = std::find(handles_.begin(), handles_.end(), handle);
    if (it == handles_.end()) {
        Trace("close: invalid handle");
        misuse_.push_back("close of an invalid handle");
        return;
    }
    Trace(std::string("close ") + handle->letter + ": handle " + std::to_string(handle->id));
    handles_.erase(it);
    delete handle;
}

int Machine::MediaChangeControl(Handle *handle, uint8_t prevent)
{
    if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
        lastError_ = kErrorInvalidHandle;
        Trace("mcn ?: invalid handle -> error 6");
        return 0;
    }
    Slot &s = *SlotFor(handle->letter);
    std::string who = std::string("mcn ") + handle->letter + ": prevent " + std::to_string(prevent);
    uint32_t error = 0;
    if (s.gone) {
        error = kErrorDeviceNotConnected;
    } else if (s.kind != DriveKind::Cdrom) {
        error = kErrorInvalidFunction;
    }
    if (error != 0) {
        lastError_ = error;
        Trace(who + " -> error " + std::to_string(error));
        return 0;
    }
    s.pollingStopped = prevent != 0;
    Trace(who + " -> ok");
    return 1;
}

void Machine::Refuse(char letter, Sense *sense, uint8_t asc, const std::string &why)
{
    *sense = Sense{0x05, asc, 0x00, 0, false};
    misuse_.push_back(std::string(1, letter) + ": " + why);
    Trace(std::string("misuse ") + letter + ": " + why);
}

void Machine::AdvanceDrives()
{
    uint64_t now = NowMs();
    uint64_t delta = now - lastAdvanceMs_;
    lastAdvanceMs_ = now;
    for (size_t i = 0; i < slots_.size(); i++) {
        Slot &s = slots_[i];
        OpticalState &d = s.optical;
        if (s.kind != DriveKind::Cdrom || s.gone || !d.flashing) {
            continue;
        }
        d.flashElapsedMs += delta;
        if (!d.flashNeverEnds && d.progressScript.empty() && d.flashElapsedMs >= d.flashDurationMs) {
            d.flashing = false;
            d.revision = d.flashRevision;
            std::memcpy(d.identityBlock.data() + 24, d.flashRevision.data(), 4);
            d.unitAttention = true;  // the drive restarts with its new firmware
            d.flashCount++;
            d.download.clear();
            d.received.clear();
            Trace(std::string("flash ") + (char)('A' + i) + ": done " +
                  std::string(d.flashRevision.data(), 4));
        }
    }
}

int Machine::PassThrough(Handle *handle, ScsiPassThroughRequest *request)
{
    if (std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
        lastError_ = kErrorInvalidHandle;
        Trace("req ?: invalid handle -> ioctl error 6");
        return 0;
    }
    const char letter = handle->letter;
    Slot &slot = *SlotFor(letter);
    ScsiPassThroughDirect &h = request->spt;
    const uint32_t number = ++requests_;
    const uint8_t opcode = h.Cdb[0];
    const uint32_t nth = ++opcodeCounts_[opcode];

    for (const Fault &f : faults_) {
        if (f.kind == Fault::Kind::BusReset && f.request == number) {
            Trace("reset");
            for (Slot &s : slots_) {
                if (s.kind == DriveKind::Cdrom) {
                    s.optical.unitAttention = true;
                    s.optical.downloadOpen = false;  // a reset forgets an open download
                }
            }
        }
    }

    std::ostringstream line;
    line << "req " << number << ' ' << letter << ":";
    unsigned cdbLength = std::min<unsigned>(h.CdbLength, 16);
    for (unsigned i = 0; i < cdbLength; i++) {
        line << ' ' << Hex2(h.Cdb[i]);
    }
    const bool in = h.DataIn == SCSI_DIR_IN;
    line << " | " << (in ? "in" : "out") << ' '
         << h.DataTransferLength << " t" << h.TimeOutValue;
    if (!in && h.DataTransferLength > 0 && h.DataBuffer != nullptr) {
        char crc[16];
        snprintf(crc, sizeof crc, "%08x", Crc32((const uint8_t *)h.DataBuffer, h.DataTransferLength));
        line << " crc " << crc;
    }

    auto ioctlFailure = [&](uint32_t error) {
        lastError_ = error;
        Trace(line.str() + " -> ioctl error " + std::to_string(error));
        return 0;
    };

    if (slot.gone) {
        return ioctlFailure(kErrorDeviceNotConnected);
    }
    if (handle->access != PLAT_ACCESS_PASSTHROUGH) {
        misuse_.push_back(std::string(1, letter) + ": pass-through on a handle opened for attributes");
        return ioctlFailure(kErrorAccessDenied);
    }
    // The record must be the one the drive stack expects.
    if (h.Length != sizeof(ScsiPassThroughDirect) ||
        h.SenseInfoOffset != offsetof(ScsiPassThroughRequest, SenseBuf) ||
        h.SenseInfoLength > sizeof request->SenseBuf ||
        (h.CdbLength != 6 && h.CdbLength != 10 && h.CdbLength != 12 && h.CdbLength != 16) ||
        (h.DataTransferLength > 0 && h.DataBuffer == nullptr) ||
        (h.DataIn != SCSI_DIR_IN && h.DataIn != SCSI_DIR_OUT)) {
        misuse_.push_back(std::string(1, letter) + ": malformed pass-through request");
        return ioctlFailure(kErrorInvalidParameter);
    }
    for (const Fault &f : faults_) {
        if (f.kind == Fault::Kind::IoctlError && (f.opcode < 0 || f.opcode == opcode) &&
            (f.occurrence == 0 || f.occurrence == (f.opcode < 0 ? number : nth))) {
            return ioctlFailure(f.error);
        }
    }

    inRequest_ = true;
    AdvanceDrives();
    Sense sense;
    uint32_t transferred = 0;
    bool injected = false;
    for (const Fault &f : faults_) {
        if (f.kind == Fault::Kind::CheckCondition && (f.opcode < 0 || f.opcode == opcode) &&
            (f.occurrence == 0 || f.occurrence == (f.opcode < 0 ? number : nth))) {
            sense = f.sense;
            injected = true;
            break;
        }
    }
    if (!injected) {
        if (slot.kind == DriveKind::Cdrom) {
            Answer(letter, slot, request, &sense, &transferred);
        } else {
            sense = Sense{0x05, 0x20, 0x00, 0, false};  // no MMC device behind a disk letter
        }
    }

    std::memset(request->SenseBuf, 0, sizeof request->SenseBuf);
    if (sense.key == 0 && sense.asc == 0 && sense.ascq == 0) {
        h.ScsiStatus = SCSI_STATUS_GOOD;
        line << " -> good";
    } else {
        h.ScsiStatus = SCSI_STATUS_CHECK_CONDITION;
        uint8_t fixed[18] = {};
        fixed[0] = (uint8_t)(0x70 | (sense.informationValid ? 0x80 : 0));
        fixed[2] = sense.key;
        fixed[3] = (uint8_t)(sense.information >> 24);
        fixed[4] = (uint8_t)(sense.information >> 16);
        fixed[5] = (uint8_t)(sense.information >> 8);
        fixed[6] = (uint8_t)sense.information;
        fixed[7] = 10;
        fixed[12] = sense.asc;
        fixed[13] = sense.ascq;
        std::memcpy(request->SenseBuf, fixed, std::min<size_t>(h.SenseInfoLength, sizeof fixed));
        line << " -> check " << Hex2(sense.key) << '/' << Hex2(sense.asc) << '/' << Hex2(sense.ascq);
        if (sense.informationValid) {
            line << " info " << sense.information;
        }
        transferred = 0;
    }
    if (in) {
        h.DataTransferLength = transferred;
    }
    inRequest_ = false;
    Trace(line.str());
    for (const std::string &note : deferred_) {
        Trace(note);
    }
    deferred_.clear();

    for (const Fault &f : faults_) {
        if (f.kind == Fault::Kind::Vanish && f.request == number) {
            Slot *gone = SlotFor(f.letter);
            if (gone != nullptr && gone->kind != DriveKind::None && !gone->gone) {
                gone->gone = true;
                Trace(std::string("vanish ") + f.letter);
                OpticalState &d = gone->optical;
                // Pulled out: whatever was under way is lost, and the installed firmware stays.
                // When it comes back, the system's own enumeration has taken its power-on unit
                // attention.
                if (d.flashing) {
                    Trace(std::string("flash ") + f.letter + ": lost");
                }
                d.flashing = false;
                d.flashElapsedMs = 0;
                d.progressPolls = 0;
                d.downloadOpen = false;
                d.unitAttention = false;
            }
        }
    }
    return 1;
}

void Machine::Answer(char letter, Slot &slot, ScsiPassThroughRequest *request, Sense *sense,
                     uint32_t *transferred)
{
    OpticalState &d = slot.optical;
    ScsiPassThroughDirect &h = request->spt;
    const uint8_t *cdb = h.Cdb;
    const bool in = h.DataIn == SCSI_DIR_IN;

    // A pending unit attention is reported by the next command other than INQUIRY; while the
    // flash write runs, the drive holds it back until the write has ended.
    if (d.unitAttention && cdb[0] != 0x12 && !d.flashing) {
        d.unitAttention = false;
        *sense = Sense{0x06, 0x29, 0x00, 0, false};
        return;
    }

    switch (cdb[0]) {
    case 0x12: {  // INQUIRY, standard data only
        if ((cdb[1] & 0x01) != 0 || cdb[2] != 0) {
            Refuse(letter, sense, 0x24, "INQUIRY for a vital product data page");
            return;
        }
        if (h.DataTransferLength > 0 && !in) {
            Refuse(letter, sense, 0x24, "INQUIRY with data to the drive");
            return;
        }
        uint8_t data[96] = {};
        data[0] = 0x05;  // CD/DVD device
        data[1] = 0x80;  // removable medium
        data[2] = 0x05;
        data[3] = 0x02;
        data[4] = sizeof data - 5;
        std::memcpy(data + 8, d.vendor.data(), 8);
        std::memcpy(data + 16, d.product.data(), 16);
        std::memcpy(data + 32, d.revision.data(), 4);
        uint32_t allocation = (uint32_t)cdb[3] << 8 | cdb[4];
        uint32_t n = std::min<uint32_t>({allocation, (uint32_t)sizeof data, h.DataTransferLength});
        std::memcpy(h.DataBuffer, data, n);
        *transferred = n;
        return;
    }
    case 0x00:  // TEST UNIT READY
        if (d.flashing) {
            break;  // answered by the target model below
        }
        if (d.trayOpen) {
            *sense = Sense{0x02, 0x3A, 0x02, 0, false};
        } else if (!d.disc) {
            *sense = Sense{0x02, 0x3A, 0x01, 0, false};
        }
        return;
    default:
        break;
    }
    if (!d.target) {
        Refuse(letter, sense, 0x20, "unsupported operation code " + Hex2(cdb[0]));
        return;
    }
    AnswerTarget(letter, d, cdb, request, sense, transferred);
}

void Machine::AnswerTarget(char letter, OpticalState &d, const uint8_t *cdb,
                           ScsiPassThroughRequest *request, Sense *sense, uint32_t *transferred)
{
    ScsiPassThroughDirect &h = request->spt;
    const bool in = h.DataIn == SCSI_DIR_IN;

    if (d.flashing) {
        // NOT READY, LONG WRITE IN PROGRESS, with the progress count in the INFORMATION field.
        uint32_t count;
        if (!d.progressScript.empty()) {
            if (cdb[0] == 0x00 && d.progressPolls >= d.progressScript.size()) {
                d.flashElapsedMs = d.flashDurationMs;
                d.progressScript.clear();
                AdvanceDrives();
                *sense = Sense{0x06, 0x29, 0x00, 0, false};
                d.unitAttention = false;
                return;
            }
            count = d.progressScript[std::min(d.progressPolls, d.progressScript.size() - 1)];
            if (cdb[0] == 0x00) {
                d.progressPolls++;
            }
        } else if (d.flashNeverEnds) {
            count = (uint32_t)(std::min<uint64_t>(d.flashElapsedMs, d.flashDurationMs) * kProgressTotal /
                               std::max<uint64_t>(d.flashDurationMs, 1));
        } else {
            count = (uint32_t)(d.flashElapsedMs * kProgressTotal / std::max<uint64_t>(d.flashDurationMs, 1));
        }
        *sense = Sense{0x02, 0x04, 0x08, count, true};
        return;
    }

    switch (cdb[0]) {
    case 0x3C: {  // READ BUFFER
        uint8_t mode = cdb[1] & 0x1F;
        uint32_t offset = Be24(cdb + 3);
        uint32_t length = Be24(cdb + 6);
        if (mode != 0x06 || cdb[2] != 0) {
            Refuse(letter, sense, 0x24, "READ BUFFER mode " + Hex2(mode) + " buffer " + Hex2(cdb[2]));
            return;
        }
        if (offset < kIdentityBlockAddress || length > kIdentityBlockSize ||
            offset - kIdentityBlockAddress > kIdentityBlockSize - length) {
            Refuse(letter, sense, 0x24, "READ BUFFER outside the identity block");
            return;
        }
        if (!in || h.DataTransferLength < length) {
            Refuse(letter, sense, 0x24, "READ BUFFER without room for its data");
            return;
        }
        std::memcpy(h.DataBuffer, d.identityBlock.data() + (offset - kIdentityBlockAddress), length);
        *transferred = length;
        return;
    }
    case 0x3B: {  // WRITE BUFFER
        uint8_t mode = cdb[1] & 0x1F;
        uint32_t offset = Be24(cdb + 3);
        uint32_t length = Be24(cdb + 6);
        bool noData = offset == 0 && length == 0 && cdb[2] == 0 && h.DataTransferLength == 0;
        if (mode == 0x01) {  // open a download
            if (!noData || cdb[9] != kOpenDownloadKey || cdb[10] != 0 || cdb[11] != 0) {
                Refuse(letter, sense, 0x24, "download opened without the drive's key");
                return;
            }
            d.downloadOpen = true;
            d.download.assign(kImageSize, 0);
            d.received.assign(kImageSize, 0);
            return;
        }
        if (mode == 0x06) {  // one piece of the image
            if (!d.downloadOpen) {
                Refuse(letter, sense, 0x2C, "piece outside an open download");
                return;
            }
            if (cdb[2] != 0 || cdb[9] != 0 || cdb[10] != 0 || cdb[11] != 0 || length == 0 ||
                length > kImageSize || offset > kImageSize - length ||
                h.DataTransferLength != length || in) {
                Refuse(letter, sense, 0x24, "malformed piece at " + std::to_string(offset));
                return;
            }
            const uint8_t *data = (const uint8_t *)h.DataBuffer;
            std::memcpy(d.download.data() + offset, data, length);
            std::memset(d.received.data() + offset, 1, length);
            return;
        }
        if (mode == 0x07) {  // commit the image to flash
            if (!noData || cdb[9] != 0 || cdb[10] != kCommitKeyHigh || cdb[11] != kCommitKeyLow) {
                d.downloadOpen = false;
                Refuse(letter, sense, 0x24, "commit without the drive's key");
                return;
            }
            if (!d.downloadOpen ||
                std::memchr(d.received.data(), 0, d.received.size()) != nullptr) {
                d.downloadOpen = false;
                Refuse(letter, sense, 0x2C, "commit without a complete image");
                return;
            }
            d.downloadOpen = false;
            if (std::memcmp(d.download.data(), "KX28T-FW", 8) != 0) {
                Refuse(letter, sense, 0x26, "image is not a KX28T firmware image");
                return;
            }
            d.flashing = true;
            d.flashElapsedMs = 0;
            d.progressPolls = 0;
            std::memcpy(d.flashRevision.data(), d.download.data() + 8, 4);
            Trace(std::string("flash ") + letter + ": start " + std::string(d.flashRevision.data(), 4));
            return;
        }
        Refuse(letter, sense, 0x24, "WRITE BUFFER mode " + Hex2(mode));
        return;
    }
    default:
        Refuse(letter, sense, 0x20, "unsupported operation code " + Hex2(cdb[0]));
        return;
    }
}

void Install(Machine *machine)
{
    g_installed = machine;
    PlatSetSleepHook(machine != nullptr && machine->VirtualClock() ? SleepHook : nullptr);
    PlatSetClockHook(machine != nullptr ? ClockHook : nullptr);
    PlatSetDebugHook(machine != nullptr ? DebugHook : nullptr);
}

Machine *Installed()
{
    return g_installed;
}

}  // namespace kx28t::sim
