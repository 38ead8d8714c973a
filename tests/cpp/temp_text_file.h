// A text file in the test's temporary directory, removed when it goes out of scope.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

namespace tav_test {

class TempTextFile {
public:
    explicit TempTextFile(const std::string& content) {
        static std::atomic<int> counter{0};
        path_ = ::testing::TempDir() + "tav_text_" + std::to_string(::getpid()) + "_" +
                std::to_string(counter++) + ".txt";
        std::ofstream out(path_, std::ios::binary);
        out << content;
    }
    ~TempTextFile() { std::remove(path_.c_str()); }
    TempTextFile(const TempTextFile&) = delete;
    TempTextFile& operator=(const TempTextFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace tav_test
