/*
 * Builds the text of a request line in two parts that the caller can join as they are:
 * TraceRequest ends after the time-out or CRC, and a TraceAnswer overload begins with its own
 * arrow. The overload for drives with faults settles the cases that plain sense cannot express,
 * then hands the rest to the other. The only state kept between calls is the set of CRC tables,
 * built on the first use of Crc32.
 */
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
    // Eight tables: table k gives the CRC of a byte followed by k zero bytes, so eight bytes are
    // taken per step (a trace holds the CRC of every 16 KiB piece of a download).
    static const std::array<std::array<uint32_t, 256>, 8> tables = [] {
        std::array<std::array<uint32_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) {
                // The mask is all ones when the low bit is set and zero otherwise, which replaces
                // a branch. For i = 128 the bit reaches the bottom after seven shifts, so the
                // eighth step leaves 0xEDB88320.
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            }
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; i++) {
            for (size_t k = 1; k < 8; k++) {
                // Runs one more zero byte through the previous table's CRC. It looks up arbitrary
                // entries of t[0], so that table must be complete before this loop starts.
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
            }
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Assembling the word byte by byte gives the same result on either byte order and needs no
        // alignment of data.
        const uint32_t low = crc ^ ((uint32_t)data[i] | (uint32_t)data[i + 1] << 8 | (uint32_t)data[i + 2] << 16 |
                                    (uint32_t)data[i + 3] << 24);
        // The first byte has seven bytes after it in the step and so uses table 7; the last has
        // none and uses table 0.
        crc = tables[7][low & 0xFFu] ^ tables[6][(low >> 8) & 0xFFu] ^ tables[5][(low >> 16) & 0xFFu] ^
              tables[4][low >> 24] ^ tables[3][data[i + 4]] ^ tables[2][data[i + 5]] ^ tables[1][data[i + 6]] ^
              tables[0][data[i + 7]];
    }
    // Takes the up to seven bytes left over: 20 bytes make two steps of eight and four rounds
    // here.
    for (; i < n; i++) {
        crc = (crc >> 8) ^ tables[0][(crc ^ data[i]) & 0xFFu];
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
    // Comes before any look at the sense: with all-zero sense such an answer would otherwise be
    // traced as good.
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
