#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>

#include "interrupt_throttle.h"

namespace {

using Check = std::function<bool()>;
using tav::InterruptThrottle;

const auto kLambdaCheck = [] { return true; };

// The throttle keeps a reference: only a check that outlives it is taken.
static_assert(std::is_constructible_v<InterruptThrottle, Check&>);
static_assert(std::is_constructible_v<InterruptThrottle, const Check&>);
static_assert(!std::is_constructible_v<InterruptThrottle, Check>);
static_assert(!std::is_constructible_v<InterruptThrottle, const Check>);
static_assert(!std::is_constructible_v<InterruptThrottle, decltype(kLambdaCheck)>);
static_assert(!std::is_constructible_v<InterruptThrottle, const decltype(kLambdaCheck)&>);
static_assert(!std::is_constructible_v<InterruptThrottle, bool (*)()>);

// Steps until the throttle asks; the pause makes the next clock read due.
bool ask_once(InterruptThrottle& throttle) {
    std::this_thread::sleep_for(std::chrono::duration<double>(tav::kInterruptCheckSeconds * 1.5));
    for (std::uint64_t step = 0; step < tav::kInterruptClockStride; ++step) {
        if (throttle.stop_requested()) return true;
    }
    return false;
}

TEST(InterruptThrottle, AsksTheCallersCheckAsItIsWhenAsked) {
    int asked = 0;
    Check check;  // empty: never asked
    InterruptThrottle throttle(check);
    EXPECT_FALSE(ask_once(throttle));
    check = [&] { return ++asked == 2; };
    EXPECT_FALSE(ask_once(throttle));
    EXPECT_TRUE(ask_once(throttle));
    EXPECT_EQ(asked, 2);
}

}  // namespace
