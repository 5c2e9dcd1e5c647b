// The host's tick count: milliseconds of the system's clock, or the clock hook's time when one is set.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/hooks.h"
#include "platform/process.h"

namespace {

TEST(TickCount, CountsMillisecondsOfTheSystemClock)
{
    PlatSetClockHook(nullptr);
    uint32_t before = PlatTickCount();
    auto steadyBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    uint32_t after = PlatTickCount();
    auto steadyMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          steadyBefore).count();
    uint32_t elapsed = after - before;
    EXPECT_GE(elapsed, 119u);  // the count may round the start and end down differently
    EXPECT_LE(elapsed, (uint32_t)steadyMs + 2);
}

TEST(TickCount, TheClockHookReplacesTheSystemClockUntilRemoved)
{
    static uint32_t now;
    PlatSetClockHook([]() { return now; });
    now = 0xFFFFFFF0u;
    EXPECT_EQ(PlatTickCount(), 0xFFFFFFF0u);
    now = 5;
    EXPECT_EQ(PlatTickCount(), 5u);
    PlatSetClockHook(nullptr);
    EXPECT_EQ(PlatCurrentClockHook(), nullptr);
    // The system's clock again: it moves with real time, which the hook's fixed value cannot.
    uint32_t first = PlatTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE((uint32_t)(PlatTickCount() - first), 29u);
}

}  // namespace
