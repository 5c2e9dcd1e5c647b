/*
 * Writes a drive's state to a binary file and reads it back, field by field in one fixed order,
 * with no names in the file. Saving and loading must therefore agree on the order and width of the
 * fields, and a change to one needs the same change in the other. Numbers are written byte by
 * byte, so the file does not depend on the host's byte order. Loading fills a separate state and
 * hands it over only when all of it has been read, so a failed load leaves the caller's drive
 * unchanged.
 */
#include "sim/state_file.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>

namespace kx28t::sim {

namespace {

constexpr char kStateMagic[8] = {'K', 'X', '2', '8', 'S', 'T', 'A', '2'};

// Low byte first: 0x1234 in 4 bytes is written as 34 12 00 00. Bits above the given width are
// dropped.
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
        // A stream that has already failed ends here too, so a Get also catches a failed raw read
        // before it.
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
    // One bit per flag, which LoadState tests with the same values: an open tray during a flash
    // write gives 1 + 16 = 17.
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
    // The buffers are saved only at full image size; otherwise a 0 byte stands in their place and
    // they load as a new state has them.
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
    // The limit keeps a damaged count, which could be over four billion, from filling memory.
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

}  // namespace kx28t::sim
