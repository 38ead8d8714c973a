// libFuzzer target for one text reader, chosen at build time with
// -DTAV_FUZZ_READER=kGuider (or kPoscar, kWyc, kMonteCarloSpec). The readers
// take a path, so every input goes through one file of this process.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reader_calls.h"

#ifndef TAV_FUZZ_READER
#error "define TAV_FUZZ_READER as one of the tav_fuzz::Reader names"
#endif

namespace {

constexpr tav_fuzz::Reader kReader = tav_fuzz::Reader::TAV_FUZZ_READER;

std::string input_path() {
    const char* dir = std::getenv("TAV_FUZZ_TMPDIR");
    std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    return path + "/tav_fuzz_" + tav_fuzz::reader_name(kReader) + "_" + std::to_string(::getpid()) + ".txt";
}

const std::string& path() {
    static const std::string p = input_path();
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!tav_fuzz::write_input_file(path(), data, size)) {
        std::fprintf(stderr, "cannot write the fuzz input file %s\n", path().c_str());
        std::abort();
    }
    const tav_fuzz::Verdict verdict = tav_fuzz::judge_reader(kReader, path());
    if (!verdict.fault.empty()) {
        std::fprintf(stderr, "READER FAULT (%s): %s\n", tav_fuzz::reader_name(kReader),
                     verdict.fault.c_str());
        std::abort();
    }
    return 0;
}
