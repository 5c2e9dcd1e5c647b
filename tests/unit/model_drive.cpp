/*
 * Acts as a drive whose answers depend on how far an update has got. A commit command switches
 * TEST UNIT READY from the tray answer to the flashing script, and the revision changes once that
 * script has run out and one ready answer was given. Describe and FindRequest turn recorded
 * requests into names that tests can compare.
 */
#include "model_drive.h"

#include <cstdio>

#include "unit_fixture.h"

using fake::Answer;

// The responder holds this pointer, so the ModelDrive must outlive it.
fake::Responder ModelDrive::responder()
{
    return [this](const fake::Request &r) -> Answer {
        size_t number = fake::host().requests.size() - 1;
        // A fault's answer skips the switch, so a faulted commit does not set committed.
        if (fault) {
            if (std::optional<Answer> a = fault(r, number))
                return *a;
        }
        const uint8_t *cdb = r.received.spt.Cdb;
        switch (cdb[0]) {
        case 0x12:
            return Answer::good(InquiryData(identity));
        case 0x3C: {
            std::vector<uint8_t> block(256, 0);
            // The new firmware names itself once the drive has answered ready after the commit.
            const std::string &installed = committed && flashPolls > flashing.size() ? flashedRevision : revision;
            for (size_t i = 0; i < installed.size() && i < 4; i++)
                block[24 + i] = (uint8_t)installed[i];
            return Answer::good(block);
        }
        case 0x00:
            if (!committed)
                return tray;
            if (flashPolls < flashing.size())
                return flashing[flashPolls++];
            // Counting past the script marks the drive as ready: with two flashing answers the
            // third poll makes this 3, and 3 > 2 selects flashedRevision.
            flashPolls++;
            return Answer::good();
        case 0x3B:
            if (cdb[1] == 0x07)
                committed = true;
            return Answer::good();
        default:
            return Answer::check(0x05, 0x20, 0x00);
        }
    };
}

std::string Describe(const fake::Request &request)
{
    const uint8_t *c = request.received.spt.Cdb;
    char text[64];
    switch (c[0]) {
    case 0x12:
        snprintf(text, sizeof text, "INQUIRY %u", c[4]);
        break;
    case 0x00:
        snprintf(text, sizeof text, "TEST UNIT READY");
        break;
    case 0x3C:
        snprintf(text, sizeof text, "READ BUFFER %02X @%02X%02X%02X", c[1], c[3], c[4], c[5]);
        break;
    case 0x3B:
        if (c[1] == 0x01)
            snprintf(text, sizeof text, "BEGIN DOWNLOAD");
        else if (c[1] == 0x07)
            snprintf(text, sizeof text, "COMMIT DOWNLOAD");
        else
            snprintf(text, sizeof text, "WRITE BUFFER %02X @%02X%02X%02X", c[1], c[3], c[4], c[5]);
        break;
    default:
        snprintf(text, sizeof text, "OPERATION %02X", c[0]);
    }
    return text;
}

// Compares whole descriptions, so a WRITE BUFFER must be named with its mode and offset.
std::optional<size_t> FindRequest(const std::vector<fake::Request> &requests, const std::string &name)
{
    for (size_t i = 0; i < requests.size(); i++)
        if (Describe(requests[i]) == name)
            return i;
    return std::nullopt;
}
