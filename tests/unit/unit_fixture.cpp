#include "unit_fixture.h"

#include <sstream>

#include "drive/drive_test_support.h"
#include "platform/hooks.h"

std::vector<std::wstring> UnitFixture::debugLines;
std::vector<uint32_t> UnitFixture::sleeps;
int UnitFixture::keyWaits;

void UnitFixture::SetUp()
{
    fake::reset();
    DriveResetForTest();
    debugLines.clear();
    sleeps.clear();
    keyWaits = 0;
    ClearEmbeddedOverrides();
    PlatSetDebugHook([](const wchar_t *text) { debugLines.push_back(text); });
    PlatSetSleepHook([](uint32_t ms) {
        sleeps.push_back(ms);
        fake::host().clockMs += ms;
    });
    PlatSetClockHook([]() { return (uint32_t)fake::host().clockMs; });
    PlatSetKeyHook([]() { keyWaits++; return (int)'y'; });
}

void UnitFixture::TearDown()
{
    PlatSetDebugHook(nullptr);
    PlatSetSleepHook(nullptr);
    PlatSetClockHook(nullptr);
    PlatSetKeyHook(nullptr);
    PlatSetConsoleHook(nullptr);
    ClearEmbeddedOverrides();
}

void ClearEmbeddedOverrides()
{
    // The override setter takes the first free slot or the slot of the same id, whichever comes
    // first; removing 104 while an earlier slot is free would leave its old entry in place. Hold
    // slot 101 with a live entry while 104 is removed, then remove 101.
    static const uint8_t placeholder = 0;
    PlatSetEmbeddedDataOverride(101, &placeholder, 1);
    PlatSetEmbeddedDataOverride(104, nullptr, 0);
    PlatSetEmbeddedDataOverride(101, nullptr, 0);
}

std::vector<uint8_t> InquiryData(const std::string &identity)
{
    std::vector<uint8_t> data(96, 0);
    data[0] = 0x05;  // peripheral device type: CD/DVD
    data[4] = 91;    // additional length
    for (size_t i = 0; i < identity.size() && i < 28; i++)
        data[8 + i] = (uint8_t)identity[i];
    return data;
}

std::vector<uint8_t> Bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    std::string item;
    while (in >> item)
        out.push_back((uint8_t)std::stoul(item, nullptr, 16));
    return out;
}
