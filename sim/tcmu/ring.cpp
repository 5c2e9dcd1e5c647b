// The command ring of target_core_user: a mailbox at the start of the UIO device's shared memory,
// a circular command area behind it and a data area after that. The kernel appends entries and
// moves cmd_head, then signals the UIO device; the server answers each entry in place, moves
// cmd_tail past it and writes to the UIO device to tell the kernel.
#include "sim/tcmu/ring.h"
#include "sim/tcmu/ring_abi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace kx28t::tcmu {

unsigned CdbLengthFor(uint8_t opcode)
{
    switch (opcode >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return 10;  // reserved and vendor groups: what the target core assumes for them
    }
}

bool DataToDevice(uint8_t opcode)
{
    static const uint8_t kOut[] = {
        0x0A, 0x15, 0x18, 0x1D, 0x2A, 0x2E, 0x39, 0x3B, 0x3F, 0x41, 0x4C, 0x54, 0x55,
        0x5D, 0x8A, 0x8E, 0x93, 0xA2, 0xA3, 0xAA, 0xAE, 0xB6, 0xBF,
    };
    return std::find(std::begin(kOut), std::end(kOut), opcode) != std::end(kOut);
}

namespace {

std::string ReadLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

Ring::~Ring()
{
    if (map_ != nullptr) {
        munmap(map_, mapSize_);
    }
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool Ring::Open(const std::string &name, std::string *error)
{
    DIR *dir = opendir("/sys/class/uio");
    if (dir == nullptr) {
        *error = "no /sys/class/uio (is the uio module loaded?)";
        return false;
    }
    std::string uio;
    while (dirent *e = readdir(dir)) {
        std::string entry = e->d_name;
        if (entry.rfind("uio", 0) != 0) {
            continue;
        }
        // "tcm-user/1/kx28t/config": the third field is the backstore's name.
        std::string uioName = ReadLine("/sys/class/uio/" + entry + "/name");
        size_t a = uioName.find('/');
        size_t b = a == std::string::npos ? a : uioName.find('/', a + 1);
        size_t c = b == std::string::npos ? b : uioName.find('/', b + 1);
        if (uioName.rfind("tcm-user/", 0) == 0 && b != std::string::npos &&
            uioName.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1) == name) {
            uio = entry;
            break;
        }
    }
    closedir(dir);
    if (uio.empty()) {
        *error = "no UIO device of a user backstore named \"" + name + "\" (is it enabled?)";
        return false;
    }
    std::string size = ReadLine("/sys/class/uio/" + uio + "/maps/map0/size");
    mapSize_ = std::strtoull(size.c_str(), nullptr, 0);
    devicePath_ = "/dev/" + uio;
    fd_ = open(devicePath_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        *error = "cannot open " + devicePath_ + ": " + std::strerror(errno);
        return false;
    }
    void *map = mmap(nullptr, mapSize_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapSize_ == 0 || map == MAP_FAILED) {
        *error = "cannot map " + devicePath_ + " (" + size + " bytes): " + std::strerror(errno);
        return false;
    }
    map_ = (uint8_t *)map;
    if (!kx28t_ring_version_ok(map_)) {
        *error = devicePath_ + ": the mailbox has a version this program does not know";
        return false;
    }
    return true;
}

void Ring::Handle(Model &model, uint8_t *entry)
{
    // The request and the response share the entry: take everything from the request first.
    const uint8_t *cdbInRing = map_ + kx28t_ring_entry_cdb_offset(entry);
    uint8_t cdb[16] = {};
    Command command;
    command.cdbLength = CdbLengthFor(cdbInRing[0]);
    std::memcpy(cdb, cdbInRing, command.cdbLength);
    command.cdb = cdb;
    command.dataIn = !DataToDevice(cdb[0]);
    struct Piece {
        uint64_t offset, length;
    };
    std::vector<Piece> pieces(kx28t_ring_entry_iov_count(entry));
    size_t total = 0;
    for (uint32_t i = 0; i < pieces.size(); i++) {
        kx28t_ring_entry_iov(entry, i, &pieces[i].offset, &pieces[i].length);
        total += pieces[i].length;
    }
    command.data.assign(total, 0);
    if (!command.dataIn) {
        size_t at = 0;
        for (const Piece &p : pieces) {
            std::memcpy(command.data.data() + at, map_ + p.offset, p.length);
            at += p.length;
        }
    }

    Answer answer;
    model.Execute(command, &answer);

    int64_t readLength = -1;
    if (command.dataIn && answer.status == 0) {
        size_t at = 0;
        for (const Piece &p : pieces) {
            std::memcpy(map_ + p.offset, command.data.data() + at, p.length);
            at += p.length;
        }
        if (kx28t_ring_reports_read_length(map_)) {
            readLength = std::min<uint64_t>(answer.transferred, total);
        }
    }
    kx28t_ring_entry_answer(entry, answer.status, answer.sense.data(), (uint32_t)answer.sense.size(), readLength);
}

bool Ring::Serve(Model &model, volatile std::sig_atomic_t *stop, std::string *error)
{
    while (!*stop) {
        uint32_t events;
        // Blocks until the kernel signals; a signal to this process interrupts it.
        ssize_t n = read(fd_, &events, sizeof events);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != (ssize_t)sizeof events) {
            *error = devicePath_ + ": read: " + std::strerror(errno);
            return false;
        }
        uint32_t tail = kx28t_ring_tail(map_);
        const uint32_t size = kx28t_ring_area_size(map_);
        while (tail != kx28t_ring_head(map_)) {
            uint8_t *entry = map_ + kx28t_ring_area_offset(map_) + tail;
            switch (kx28t_ring_entry_op(entry)) {
            case KX28T_RING_PAD:
                break;
            case KX28T_RING_CMD:
                Handle(model, entry);
                break;
            default:
                kx28t_ring_entry_unknown(entry);
                break;
            }
            tail = (tail + kx28t_ring_entry_length(entry)) % size;
            kx28t_ring_set_tail(map_, tail);
        }
        // Tells the kernel that completions are there.
        if (write(fd_, &events, sizeof events) != (ssize_t)sizeof events) {
            *error = devicePath_ + ": write: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace kx28t::tcmu
