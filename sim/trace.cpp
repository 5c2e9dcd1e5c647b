#include "sim/trace.h"

#include <array>
#include <cstdio>
#include <sstream>

namespace kx28t::sim {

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

std::string TraceRequest(uint32_t number, char letter, const uint8_t *cdb, unsigned cdbLength, bool in,
                         uint32_t transferLength, uint32_t timeoutSeconds, const uint8_t *data)
{
    std::ostringstream line;
    line << "req " << number << ' ' << letter << ":";
    for (unsigned i = 0; i < cdbLength; i++) {
        line << ' ' << Hex2(cdb[i]);
    }
    line << " | " << (in ? "in" : "out") << ' '
         << transferLength << " t" << timeoutSeconds;
    if (!in && transferLength > 0 && data != nullptr) {
        char crc[16];
        snprintf(crc, sizeof crc, "%08x", Crc32(data, transferLength));
        line << " crc " << crc;
    }
    return line.str();
}

std::string TraceAnswer(const Sense &sense)
{
    if (sense.key == 0 && sense.asc == 0 && sense.ascq == 0) {
        return " -> good";
    }
    std::string out = " -> check " + Hex2(sense.key) + '/' + Hex2(sense.asc) + '/' + Hex2(sense.ascq);
    if (sense.informationValid) {
        out += " info " + std::to_string(sense.information);
    }
    return out;
}

std::string TraceAnswer(const FaultyAnswer &answer)
{
    if (answer.rule != nullptr && answer.rule->kind == Fault::Kind::Status) {
        return " -> status " + Hex2(answer.status);
    }
    if (answer.status == kStatusCheckCondition && answer.sense.key == 0 && answer.sense.asc == 0 &&
        answer.sense.ascq == 0) {
        return " -> check 00/00/00";  // NO SENSE
    }
    return TraceAnswer(answer.sense);
}

}  // namespace kx28t::sim
