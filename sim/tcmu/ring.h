// The kernel's user-space SCSI backstore (target_core_user) seen from the program that serves it:
// the UIO device of one backstore, its shared command ring, and a loop that hands each command to
// a drive model and puts the model's answer back into the ring.
//
// The ring carries what the kernel's SCSI target received: the command descriptor block, as many
// bytes of it as the target core counts for the operation code (6 for group 0, 10 for groups 1
// and 2, 16 for group 4, 12 for group 5), and the data in a scatter list. It does not carry the
// direction of the data; the transport takes it from the operation code.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace kx28t::tcmu {

// The length of the CDB the kernel's target core copies into the ring for an operation code.
unsigned CdbLengthFor(uint8_t opcode);

// Whether the command's data, if any, flows to the device (true) or from it (false).
bool DataToDevice(uint8_t opcode);

// One command as the model sees it.
struct Command {
    const uint8_t *cdb = nullptr;
    unsigned cdbLength = 0;                 // bytes of cdb that arrived
    bool dataIn = true;                     // data from the device
    std::vector<uint8_t> data;              // data-out: the bytes sent; data-in: filled by the model
};

// The model's answer: the status byte and, with CHECK CONDITION, fixed-format sense.
struct Answer {
    uint8_t status = 0;
    std::vector<uint8_t> sense;
    uint32_t transferred = 0;               // data-in bytes that are valid
};

class Model {
public:
    virtual ~Model() = default;
    virtual void Execute(Command &command, Answer *answer) = 0;
};

class Ring {
public:
    ~Ring();

    // Finds the UIO device of the user backstore named `name` (its UIO name is
    // "tcm-user/HBA/NAME/CONFIG") and maps its shared memory. False with a message otherwise.
    bool Open(const std::string &name, std::string *error);

    // Serves commands until *stop is set (by a signal handler) or the device fails; returns false
    // with a message on failure.
    bool Serve(Model &model, volatile std::sig_atomic_t *stop, std::string *error);

    const std::string &DevicePath() const { return devicePath_; }

private:
    void Handle(Model &model, uint8_t *entry);

    int fd_ = -1;
    uint8_t *map_ = nullptr;
    size_t mapSize_ = 0;
    std::string devicePath_;
};

}  // namespace kx28t::tcmu
