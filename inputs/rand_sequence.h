// The values that srand(seed) and then rand() give, drawn from a state of
// its own instead of the C library's one process-wide state, so that calls
// on several threads neither wait for each other nor mix their draws.
#pragma once

#include <cstdint>
#include <cstdlib>

#if !defined(__GLIBC__)
#error "RandSequence needs the GNU C library's random_r"
#endif

namespace tav {

class RandSequence {
public:
    // srand and rand use the library's TYPE_3 generator, which is what
    // initstate_r builds on a 128-byte state.
    explicit RandSequence(std::uint32_t seed) { initstate_r(seed, state_, sizeof state_, &data_); }

    // random_data points into state_: a copy would draw from the original's state.
    RandSequence(const RandSequence&) = delete;
    RandSequence& operator=(const RandSequence&) = delete;

    int next() {
        std::int32_t value = 0;
        random_r(&data_, &value);
        return value;
    }

private:
    char state_[128] = {};
    random_data data_ = {};
};

}  // namespace tav
