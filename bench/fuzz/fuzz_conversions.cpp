// libFuzzer target for the integer and real conversions that every reader
// shares: each input is one token, and both conversions must agree with the
// C library on it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "conversion_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string token(reinterpret_cast<const char*>(data), size);
    const std::string disagreement = tav_fuzz::conversion_disagreement(token);
    if (!disagreement.empty()) {
        std::fprintf(stderr, "CONVERSION FAULT: %s\n", disagreement.c_str());
        std::abort();
    }
    return 0;
}
