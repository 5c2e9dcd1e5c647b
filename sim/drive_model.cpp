/*
 * Plays an optical drive as a state machine over OpticalState. ServeDriveRequest turns clock
 * values into elapsed time, lets AdvanceDrive carry a running flash write towards its end, and
 * then has AnswerDriveRequest answer. That function deals first with pending attention and the
 * restart window, answers INQUIRY and an idle TEST UNIT READY itself, and passes other commands to
 * AnswerTarget if the drive is the target model. An update must go in the order open, pieces,
 * commit: the commit sets flashing, and Restart later clears it. Success leaves the sense at zero.
 */
#include "sim/drive_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kx28t::sim {

namespace {

// The mask keeps the text at two digits, so it fits the buffer with its terminator: 0x3C gives
// "3c".
std::string Hex2(unsigned v)
{
    char b[4];
    snprintf(b, sizeof b, "%02x", v & 0xFFu);
    return b;
}

// Reads a big-endian 24-bit field of a CDB: the bytes 1E C0 00 give 0x1EC000.
uint32_t Be24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }

// Pads with spaces and cuts text that is too long. "ACMEOPT" in an 8-byte field gets one trailing
// space. The field has no terminating NUL, so it must be read by its length.
template <size_t N>
void Fill(std::array<char, N> &field, const std::string &text)
{
    field.fill(' ');
    std::memcpy(field.data(), text.data(), std::min(N, text.size()));
}

// ILLEGAL REQUEST with asc, reported as misuse.
void Refuse(const DriveReport &report, Sense *sense, uint8_t asc, const std::string &why)
{
    *sense = Sense{0x05, asc, 0x00, 0, false};
    // Calling an empty std::function throws, so a caller that wants no reports is skipped here.
    // The sense has been set by then either way.
    if (report.misuse) {
        report.misuse(why);
    }
}

void ReportFlash(const DriveReport &report, const std::string &event)
{
    if (report.flash) {
        report.flash(event);
    }
}

// The CDB must hold at least `needed` bytes for the command to be read at all.
bool ShortCdb(const DriveRequest &r, uint32_t needed, const char *command, const DriveReport &report,
              Sense *sense)
{
    // Callers run this before they touch the CDB's later bytes, because the buffer is only known
    // to hold cdbLength of them. True means the refusal has already been filled in and the caller
    // just returns.
    if (r.cdbLength >= needed) {
        return false;
    }
    Refuse(report, sense, 0x24, std::string(command) + " with a CDB of " + std::to_string(r.cdbLength) + " bytes");
    return true;
}

void AnswerTarget(OpticalState &d, const DriveRequest &r, const DriveReport &report, Sense *sense,
                  uint32_t *transferred)
{
    const uint8_t *cdb = r.cdb;
    const bool in = r.dataIn;
    // A byte that did not arrive is neither read nor checked.
    auto zeroIfReceived = [&](uint32_t i) { return i >= r.cdbLength || cdb[i] == 0; };
    auto equalsIfReceived = [&](uint32_t i, uint8_t value) { return i >= r.cdbLength || cdb[i] == value; };

    // While the write runs, this answers each command that reaches the target model, so no second
    // download can disturb the image being flashed.
    if (d.flashing) {
        // NOT READY, LONG WRITE IN PROGRESS, with the progress count in the INFORMATION field.
        uint32_t count;
        // The index stays on the last count when the script has run out. Only TEST UNIT READY
        // moves the script on, so other commands in between see the current count without using it
        // up.
        if (!d.progressScript.empty()) {
            count = d.progressScript[std::min(d.progressPolls, d.progressScript.size() - 1)];
            if (cdb[0] == 0x00) {
                d.progressPolls++;
            }
        } else if (d.flashNeverEnds) {
            // The cap holds the count at kProgressTotal once the duration has passed: 9000 ms of a
            // 5000 ms write counts as 5000. The divisor is at least 1, so a zero duration does not
            // divide by zero.
            count = (uint32_t)(std::min<uint64_t>(d.flashElapsedMs, d.flashDurationMs) * kProgressTotal /
                               std::max<uint64_t>(d.flashDurationMs, 1));
        } else {
            // No cap is needed, because AdvanceDrive restarts the drive when the duration is
            // reached. After 2500 of 5000 ms the count is half of kProgressTotal.
            count = (uint32_t)(d.flashElapsedMs * kProgressTotal / std::max<uint64_t>(d.flashDurationMs, 1));
        }
        *sense = Sense{0x02, 0x04, 0x08, count, true};
        return;
    }

    switch (cdb[0]) {
    case 0x3C: {  // READ BUFFER
        if (ShortCdb(r, 10, "READ BUFFER", report, sense)) {
            return;
        }
        uint8_t mode = cdb[1] & 0x1F;
        uint32_t offset = Be24(cdb + 3);
        uint32_t length = Be24(cdb + 6);
        if (mode != 0x06 || cdb[2] != 0) {
            Refuse(report, sense, 0x24, "READ BUFFER mode " + Hex2(mode) + " buffer " + Hex2(cdb[2]));
            return;
        }
        // The first two tests keep the unsigned subtractions in the third from wrapping. At
        // 0x1EC0F0 the offset into the block is 240: a length of 16 passes, since 240 is not above
        // 256 - 16, while 32 is refused, since 240 is above 224.
        if (offset < kIdentityBlockAddress || length > kIdentityBlockSize ||
            offset - kIdentityBlockAddress > kIdentityBlockSize - length) {
            Refuse(report, sense, 0x24, "READ BUFFER outside the identity block");
            return;
        }
        if (!in || r.dataLength < length) {
            Refuse(report, sense, 0x24, "READ BUFFER without room for its data");
            return;
        }
        std::memcpy(r.data, d.identityBlock.data() + (offset - kIdentityBlockAddress), length);
        *transferred = length;
        return;
    }
    case 0x3B: {  // WRITE BUFFER
        if (ShortCdb(r, 10, "WRITE BUFFER", report, sense)) {
            return;
        }
        uint8_t mode = cdb[1] & 0x1F;
        uint32_t offset = Be24(cdb + 3);
        uint32_t length = Be24(cdb + 6);
        // Opening and committing carry no payload, so offset, length, buffer number and data
        // length must all be zero for both.
        bool noData = offset == 0 && length == 0 && cdb[2] == 0 && r.dataLength == 0;
        if (mode == 0x01) {  // open a download
            if (!noData || cdb[9] != kOpenDownloadKey || !zeroIfReceived(10) || !zeroIfReceived(11)) {
                Refuse(report, sense, 0x24, "download opened without the drive's key");
                return;
            }
            // Opening again during a download starts it afresh: both buffers are reset, and pieces
            // received earlier no longer count.
            d.downloadOpen = true;
            d.download.assign(kImageSize, 0);
            d.received.assign(kImageSize, 0);
            return;
        }
        if (mode == 0x06) {  // one piece of the image
            if (!d.downloadOpen) {
                Refuse(report, sense, 0x2C, "piece outside an open download");
                return;
            }
            // The test of length against kImageSize comes before the subtraction, which would wrap
            // otherwise. A malformed piece is refused but leaves the download open, so the sender
            // can repeat it.
            if (cdb[2] != 0 || cdb[9] != 0 || !zeroIfReceived(10) || !zeroIfReceived(11) || length == 0 ||
                length > kImageSize || offset > kImageSize - length ||
                r.dataLength != length || in) {
                Refuse(report, sense, 0x24, "malformed piece at " + std::to_string(offset));
                return;
            }
            const uint8_t *data = r.data;
            // Pieces may come in any order and may overlap, with the later bytes winning. The
            // marks in received, not a running total, tell the commit whether there are gaps.
            std::memcpy(d.download.data() + offset, data, length);
            std::memset(d.received.data() + offset, 1, length);
            return;
        }
        if (mode == 0x07) {  // commit the image to flash
            // The key is bytes 10 and 11: a transport that delivers only ten CDB bytes gives the
            // drive nothing of it to check.
            if (!noData || cdb[9] != 0 || !equalsIfReceived(10, kCommitKeyHigh) ||
                !equalsIfReceived(11, kCommitKeyLow)) {
                // A refused commit also closes the download, so the sender must open a new one and
                // send the whole image again.
                d.downloadOpen = false;
                Refuse(report, sense, 0x24, "commit without the drive's key");
                return;
            }
            // A single zero left in received means that a byte of the image never arrived.
            if (!d.downloadOpen ||
                std::memchr(d.received.data(), 0, d.received.size()) != nullptr) {
                d.downloadOpen = false;
                Refuse(report, sense, 0x2C, "commit without a complete image");
                return;
            }
            // Closed before the tag is checked, so an image with a wrong tag also needs a new
            // download.
            d.downloadOpen = false;
            if (std::memcmp(d.download.data(), "KX28T-FW", 8) != 0) {
                Refuse(report, sense, 0x26, "image is not a KX28T firmware image");
                return;
            }
            // The commit itself is answered GOOD at once; the write is seen only through the
            // commands that follow. The image's bytes 8..11, right after its tag, name the new
            // revision, which is kept aside until Restart.
            d.flashing = true;
            d.flashElapsedMs = 0;
            d.progressPolls = 0;
            std::memcpy(d.flashRevision.data(), d.download.data() + 8, 4);
            ReportFlash(report, "start " + std::string(d.flashRevision.data(), 4));
            return;
        }
        Refuse(report, sense, 0x24, "WRITE BUFFER mode " + Hex2(mode));
        return;
    }
    default:
        Refuse(report, sense, 0x20, "unsupported operation code " + Hex2(cdb[0]));
        return;
    }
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
    // The revision is held twice: INQUIRY reports the field and READ BUFFER reports the identity
    // block. Restart changes both together, and other code that changes one must do the same.
    std::memcpy(s.identityBlock.data() + 24, s.revision.data(), 4);
    return s;
}

namespace {

// The flash write ends: the drive restarts, with its new firmware unless it keeps its old one.
void Restart(OpticalState &d, const DriveReport &report)
{
    d.flashing = false;
    // When the old firmware is kept, neither copy of the revision changes. The attention, the
    // restart window and flashCount below still behave as after any other write.
    if (!d.restartOnOldFirmware) {
        d.revision = d.flashRevision;
        std::memcpy(d.identityBlock.data() + 24, d.flashRevision.data(), 4);
    }
    d.unitAttention = !d.restartAttentionLost;
    d.restarted = true;
    d.sinceRestartMs = 0;
    d.flapLongWriteNext = true;
    d.flashCount++;
    d.download.clear();
    d.received.clear();
    ReportFlash(report,
                (d.restartOnOldFirmware ? "reverted " : "done ") + std::string(d.flashRevision.data(), 4));
}

}  // namespace

void AdvanceDrive(OpticalState &d, uint64_t elapsedMs, const DriveReport &report)
{
    // Runs before the flash check, so a restart made in this same call begins at zero. With 4000
    // ms elapsed of 5000, a step of 3000 completes the write, and the extra 2000 ms are not
    // counted as time since the restart.
    if (d.restarted) {
        d.sinceRestartMs += elapsedMs;
    }
    if (!d.flashing) {
        return;
    }
    d.flashElapsedMs += elapsedMs;
    // Time alone ends only an ordinary write: a scripted one ends by polls in AnswerDriveRequest,
    // and one with flashNeverEnds and no script does not end.
    if (!d.flashNeverEnds && d.progressScript.empty() && d.flashElapsedMs >= d.flashDurationMs) {
        Restart(d, report);
    }
}

DriveAnswer AnswerDriveRequest(OpticalState &d, const DriveRequest &r, const DriveReport &report)
{
    // The sense starts at zero, which means GOOD, so a branch that succeeds simply returns without
    // setting it.
    DriveAnswer answer;
    Sense *sense = &answer.sense;
    uint32_t *transferred = &answer.transferred;
    const uint8_t *cdb = r.cdb;
    const bool in = r.dataIn;

    if (cdb == nullptr || r.cdbLength == 0) {
        Refuse(report, sense, 0x20, "request without an operation code");
        return answer;
    }

    // A progress script ends the write at the poll after its last count.
    if (d.flashing && !d.progressScript.empty() && cdb[0] == 0x00 &&
        d.progressPolls >= d.progressScript.size()) {
        // With three counts, polls one to three report them and the fourth arrives here. That poll
        // then goes on below and gets the first answer after the restart. Clearing the script
        // makes a later write run by time.
        d.progressScript.clear();
        Restart(d, report);
    }

    // A pending unit attention is reported by the next command other than INQUIRY; while the
    // flash write runs, the drive holds it back until the write has ended.
    if (d.unitAttention && cdb[0] != 0x12 && !d.flashing) {
        // The attention is reported once and replaces the command, which is not carried out and
        // must be sent again.
        d.unitAttention = false;
        *sense = Sense{0x06, 0x29, 0x00, 0, false};
        return answer;
    }

    // After the restart: a completion that flaps, then a drive becoming ready.
    if (d.restarted && cdb[0] != 0x12 && !d.flashing) {
        // With restartFlapMs 100 and restartNotReadyMs 200, the answers flap from 0 to 99 ms,
        // report not ready from 100 to 299 ms, and are normal from 300 ms on.
        if (d.sinceRestartMs < d.restartFlapMs) {
            *sense = d.flapLongWriteNext ? Sense{0x02, 0x04, 0x08, kProgressTotal, true}
                                         : Sense{0x06, 0x29, 0x00, 0, false};
            d.flapLongWriteNext = !d.flapLongWriteNext;
            return answer;
        }
        if (d.sinceRestartMs < d.restartFlapMs + d.restartNotReadyMs) {
            *sense = Sense{0x02, 0x04, 0x01, 0, false};
            return answer;
        }
    }

    switch (cdb[0]) {
    case 0x12: {  // INQUIRY, standard data only
        if (ShortCdb(r, 6, "INQUIRY", report, sense)) {
            return answer;
        }
        if ((cdb[1] & 0x01) != 0 || cdb[2] != 0) {
            Refuse(report, sense, 0x24, "INQUIRY for a vital product data page");
            return answer;
        }
        if (r.dataLength > 0 && !in) {
            Refuse(report, sense, 0x24, "INQUIRY with data to the drive");
            return answer;
        }
        uint8_t data[96] = {};
        data[0] = 0x05;  // CD/DVD device
        data[1] = 0x80;  // removable medium
        data[2] = 0x05;
        data[3] = 0x02;
        data[4] = sizeof data - 5;
        // The length byte counts what follows byte 4: 96 - 5 = 91.
        std::memcpy(data + 8, d.vendor.data(), 8);
        std::memcpy(data + 16, d.product.data(), 16);
        std::memcpy(data + 32, d.revision.data(), 4);
        uint32_t allocation = (uint32_t)cdb[3] << 8 | cdb[4];
        // The answer is cut to the smallest of the allocation length, the 96 bytes built here and
        // the caller's buffer. An allocation of 36 with enough room ends exactly after the
        // revision.
        uint32_t n = std::min<uint32_t>({allocation, (uint32_t)sizeof data, r.dataLength});
        std::memcpy(r.data, data, n);
        *transferred = n;
        return answer;
    }
    case 0x00:  // TEST UNIT READY
        if (d.flashing) {
            break;  // answered by the target model below
        }
        // An open tray is reported ahead of a missing disc, whatever the disc flag says.
        if (d.trayOpen) {
            *sense = Sense{0x02, 0x3A, 0x02, 0, false};
        } else if (!d.disc) {
            *sense = Sense{0x02, 0x3A, 0x01, 0, false};
        }
        return answer;
    default:
        break;
    }
    if (!d.target) {
        Refuse(report, sense, 0x20, "unsupported operation code " + Hex2(cdb[0]));
        return answer;
    }
    AnswerTarget(d, r, report, sense, transferred);
    return answer;
}

DriveAnswer ServeDriveRequest(ServedDrive &drive, uint64_t nowMs, const DriveRequest &request,
                              const DriveReport &report)
{
    // The first request has no earlier time to measure from, so it only sets the clock. The
    // comparison also keeps the unsigned difference from wrapping if nowMs is below lastMs.
    if (drive.started && nowMs > drive.lastMs) {
        AdvanceDrive(drive.state, nowMs - drive.lastMs, report);
    }
    drive.lastMs = nowMs;
    drive.started = true;
    return AnswerDriveRequest(drive.state, request, report);
}

uint32_t FixedSense(const Sense &sense, uint8_t *out, uint32_t outLength)
{
    uint8_t fixed[18] = {};
    // Bit 7 marks the INFORMATION field as valid, turning 70h into F0h. The field itself is
    // big-endian: 0x00012345 is stored as 00 01 23 45.
    fixed[0] = (uint8_t)(0x70 | (sense.informationValid ? 0x80 : 0));
    fixed[2] = sense.key;
    fixed[3] = (uint8_t)(sense.information >> 24);
    fixed[4] = (uint8_t)(sense.information >> 16);
    fixed[5] = (uint8_t)(sense.information >> 8);
    fixed[6] = (uint8_t)sense.information;
    // Ten more bytes follow byte 7 in the 18-byte record. The value stays 10 even when a small
    // outLength cuts the copy short.
    fixed[7] = 10;
    fixed[12] = sense.asc;
    fixed[13] = sense.ascq;
    uint32_t n = std::min<uint32_t>(outLength, (uint32_t)sizeof fixed);
    std::memcpy(out, fixed, n);
    return n;
}

}  // namespace kx28t::sim
