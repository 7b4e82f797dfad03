// Frames a second as a rate over a scale.
#include "util/VELMMediaFrameRate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(FrameRate, RatesBecomeTheFractionsContainersKeep) {
    struct Case {
        double asked;
        uint32_t rate, scale;
    } cases[] = {
        // Whole numbers keep a scale of 1.
        {25.0, 25, 1},
        {1.0, 1, 1},
        {30.0, 30, 1},
        {1000.0, 1000, 1},
        // The NTSC family, as written and as a float holds it.
        {29.97, 30000, 1001},
        {static_cast<float>(29.97), 30000, 1001},
        {30000.0 / 1001.0, 30000, 1001},
        {23.976, 24000, 1001},
        {static_cast<float>(23.976), 24000, 1001},
        {59.94, 60000, 1001},
        {static_cast<float>(59.94), 60000, 1001},
        {14.985, 15000, 1001},
        {119.88, 120000, 1001},
        {47.952, 48000, 1001},
        // Anything else: the nearest fraction with a small scale.
        {12.5, 25, 2},
        {static_cast<float>(12.5), 25, 2},
        {0.5, 1, 2},
        {7.5, 15, 2},
        {12.3, 123, 10},
        {static_cast<float>(12.3), 123, 10},
        {static_cast<float>(29.99), 2999, 100},
        {1.0 / 3.0, 1, 3},
        {0.25, 1, 4},
        {24.5, 49, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        VELMMediaFrameRate rate;
        ASSERT_TRUE(VELFrameRateFromFramesPerSecond(c.asked, &rate));
        EXPECT_EQ(rate.rate, c.rate);
        EXPECT_EQ(rate.scale, c.scale);
        EXPECT_DOUBLE_EQ(rate.FramesPerSecond(), static_cast<double>(c.rate) / c.scale);
    }
}

TEST(FrameRate, TheFractionIsCloseToTheRateAsked) {
    // Rates with no simple fraction: within what a scale of 1000 can say.
    for (double asked : {0.37, 3.14159265, 17.777, 47.9, 99.123, 2500.5}) {
        SCOPED_TRACE(asked);
        VELMMediaFrameRate rate;
        ASSERT_TRUE(VELFrameRateFromFramesPerSecond(asked, &rate));
        EXPECT_LE(rate.scale, kVELMaxFrameRateScale);
        EXPECT_LE(std::fabs(rate.FramesPerSecond() - asked), 0.5 / kVELMaxFrameRateScale + 1e-12);
    }
}

TEST(FrameRate, NoRateForWhatIsNoFramesPerSecond) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    for (double asked : {0.0, -1.0, -29.97, nan, infinity, -infinity, 1e-7, 5e9}) {
        SCOPED_TRACE(asked);
        VELMMediaFrameRate rate;
        rate.rate = 7;
        rate.scale = 7;
        EXPECT_FALSE(VELFrameRateFromFramesPerSecond(asked, &rate));
        EXPECT_EQ(rate.rate, 0u);
        EXPECT_EQ(rate.scale, 1u);
    }
}

}  // namespace
