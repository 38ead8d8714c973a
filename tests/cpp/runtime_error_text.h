// The text of the std::runtime_error that a call must throw.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tav_test {

template <typename Call>
std::string runtime_error_text(Call call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no std::runtime_error thrown";
    return {};
}

}  // namespace tav_test
