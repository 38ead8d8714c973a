// The pace at which a long loop asks its cancel (or interrupt) check: once
// per kInterruptCheckSeconds of work, the clock itself read only every
// kInterruptClockStride steps, so that a check that takes the interpreter
// lock costs nothing measurable and a loop step costs no clock read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tav {

inline constexpr double kInterruptCheckSeconds = 0.1;
inline constexpr std::uint64_t kInterruptClockStride = 16;

class InterruptThrottle {
public:
    // `check` is held by reference and must outlive the throttle; an empty
    // check is never asked. A temporary would die before the first step, so
    // it is refused: a copy of a check that holds a Python object could not
    // be made or dropped without the interpreter lock.
    explicit InterruptThrottle(const std::function<bool()>& check)
        : check_(check), last_(std::chrono::steady_clock::now()) {}
    explicit InterruptThrottle(std::function<bool()>&&) = delete;
    explicit InterruptThrottle(const std::function<bool()>&&) = delete;

    // One step of work done: true when the check, asked now, says stop.
    // Whatever the check throws passes through.
    bool stop_requested() {
        if (!check_) return false;
        if (++since_clock_ < kInterruptClockStride) return false;
        since_clock_ = 0;
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (std::chrono::duration<double>(now - last_).count() < kInterruptCheckSeconds) return false;
        last_ = now;
        return check_();
    }

private:
    const std::function<bool()>& check_;
    std::chrono::steady_clock::time_point last_;
    std::uint64_t since_clock_ = 0;
};

}  // namespace tav
