// A small model of the target drive for the sequence tests: identity, installed revision, tray,
// and the answers to TEST UNIT READY while it writes its flash; faults are injected per request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_device.h"

struct ModelDrive {
    std::string identity = "VORTELIXBD-RE KX28T     QM03";  // INQUIRY bytes 8 to 35
    std::string revision = "QM03";                           // identity block bytes 24 to 27
    std::string flashedRevision = "QM04";                    // ... once ready after the flash write
    fake::Answer tray = fake::Answer::check(0x02, 0x3A, 0x01); // TEST UNIT READY before the commit
    std::vector<fake::Answer> flashing;  // TEST UNIT READY answers after the commit, then ready
    // Replaces the answer to the request with the given 0-based number when it returns one.
    std::function<std::optional<fake::Answer>(const fake::Request &, size_t number)> fault;

    bool committed = false;
    size_t flashPolls = 0;

    fake::Responder responder();
};

// A short name of the command a request carries, e.g. "WRITE BUFFER 06 @1FC000".
std::string Describe(const fake::Request &request);

// The number of the first request whose description is name (and, for pieces, at that offset).
std::optional<size_t> FindRequest(const std::vector<fake::Request> &requests, const std::string &name);
