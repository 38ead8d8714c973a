// Checks that a reader call fails with the given exception type and text.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tav_test {

// Which standard exception a reader call is expected to throw; expect_reader_error checks the
// caught type against it.
enum class ErrorKind { kRuntime, kInvalidArgument, kOutOfRange };

// Runs call once and expects both the exception's type to match kind and what() to equal message
// exactly; any exception outside these three types and their subclasses leaves this function
// uncaught.
template <typename Call>
void expect_reader_error(Call call, ErrorKind kind, const std::string& message) {
    try {
        call();
        // Reached only when call returns normally.
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(kind, ErrorKind::kInvalidArgument) << e.what();
        EXPECT_EQ(e.what(), message);
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(kind, ErrorKind::kOutOfRange) << e.what();
        EXPECT_EQ(e.what(), message);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(kind, ErrorKind::kRuntime) << e.what();
        EXPECT_EQ(e.what(), message);
    }
}

}  // namespace tav_test
