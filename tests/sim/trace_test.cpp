// The machine's trace on its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/trace.h"
#include "harness.h"

using namespace kx28t::sim;

// The CRC a trace gives each piece of a download: the standard check value, and every length and
// starting offset that the eight-byte steps and the byte-wise tail meet, against the bit-wise
// definition the tests hold the traces to.
TEST(TraceCrc, MatchesTheBitwiseDefinition)
{
    const char *check = "123456789";
    EXPECT_EQ(kx28t::sim::Crc32((const uint8_t *)check, 9), 0xCBF43926u);
    EXPECT_EQ(kx28t::sim::Crc32(nullptr, 0), 0u);

    std::vector<uint8_t> bytes(64);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = (uint8_t)(i * 151u + 7u);
    }
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t length = 0; offset + length <= bytes.size(); length++) {
            EXPECT_EQ(kx28t::sim::Crc32(bytes.data() + offset, length), simtest::Crc32(bytes.data() + offset, length))
                << "offset " << offset << ", length " << length;
        }
    }
}
