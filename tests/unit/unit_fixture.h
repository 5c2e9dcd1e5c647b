// The fixture every unit test starts from: an empty scripted machine, fresh drive access state,
// and the process hooks that record sleeps, key waits and debugger output; the tick count is the
// scripted machine's clock, which moves only by sleeps and by the time the drive takes to answer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_device.h"

class UnitFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Recorded by the hooks since SetUp.
    static std::vector<std::wstring> debugLines;
    static std::vector<uint32_t> sleeps;
    static int keyWaits;

    fake::Host &host() { return fake::host(); }
};

// Removes the embedded-data overrides of the package (101) and the verifier (104).
void ClearEmbeddedOverrides();

// Standard INQUIRY data whose bytes 8 to 35 are identity (28 characters).
std::vector<uint8_t> InquiryData(const std::string &identity);

// The 12-byte command block given as text, e.g. "3B 01 00 ...".
std::vector<uint8_t> Bytes(const std::string &hex);
