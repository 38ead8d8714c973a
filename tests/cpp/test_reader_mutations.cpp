// Mutants of the seed files of every text reader must end in a complete
// record or in one of the errors a bad file is documented to raise, and
// mutated number tokens must convert as the C library reads them; under the
// sanitizer build this also catches memory errors and undefined behaviour.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "conversion_oracle.h"
#include "reader_calls.h"
#include "text_mutator.h"

namespace {

namespace fs = std::filesystem;
using tav_fuzz::Ending;
using tav_fuzz::ReaderName;

constexpr int kMutantsPerReader = 3000;
constexpr int kMutantTokens = 20000;
constexpr int kFaultsShown = 5;

// The fuzzing folder: seed corpora and dictionaries live beside the fuzz targets.
fs::path fuzz_dir() {
    const fs::path from_source = fs::path(__FILE__).parent_path().parent_path().parent_path();
    return from_source / "bench" / "fuzz";
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> seed_files(const char* reader) {
    std::vector<fs::path> paths;
    for (const fs::directory_entry& entry : fs::directory_iterator(fuzz_dir() / "corpus" / reader)) {
        if (entry.is_regular_file()) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());  // a fixed order keeps the mutants reproducible
    std::vector<std::string> seeds;
    for (const fs::path& p : paths) seeds.push_back(read_bytes(p));
    return seeds;
}

// Printable text with every other byte as \xNN, short enough for a log.
std::string shown(const std::string& text) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text.substr(0, 1500)) {
        if (c == '\n') {
            out += "\\n\n";
        } else if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

class ReaderMutations : public ::testing::TestWithParam<ReaderName> {
protected:
    std::string path() const {
        return ::testing::TempDir() + "tav_mutant_" + GetParam().name + "_" + std::to_string(::getpid()) +
               ".txt";
    }
    void TearDown() override { fs::remove(path()); }

    tav_fuzz::Verdict judge(const std::string& text) const {
        if (!tav_fuzz::write_input_file(path(), text.data(), text.size())) {
            ADD_FAILURE() << "cannot write " << path();
            return {};
        }
        return tav_fuzz::judge_reader(GetParam().reader, path());
    }
};

TEST_P(ReaderMutations, SeedFilesReadAsCompleteRecords) {
    const std::vector<std::string> seeds = seed_files(GetParam().name);
    ASSERT_GE(seeds.size(), 2u) << "seed corpus missing under " << fuzz_dir();
    for (const std::string& seed : seeds) {
        const tav_fuzz::Verdict v = judge(seed);
        EXPECT_EQ(v.ending, Ending::kResult) << shown(seed);
        EXPECT_EQ(v.fault, "") << shown(seed);
    }
}

TEST_P(ReaderMutations, EveryMutantEndsInARecordOrADocumentedError) {
    const ReaderName reader = GetParam();
    std::vector<std::string> words =
        tav_test::read_fuzz_dictionary((fuzz_dir() / "dict" / "numbers.dict").string());
    const std::vector<std::string> own =
        tav_test::read_fuzz_dictionary((fuzz_dir() / "dict" / (std::string(reader.name) + ".dict")).string());
    words.insert(words.end(), own.begin(), own.end());
    tav_test::TextMutator mutator(0x5eed0000u + static_cast<std::uint64_t>(reader.reader),
                                  seed_files(reader.name), words);

    std::array<int, tav_fuzz::kEndingCount> endings{};
    int faults = 0;
    for (int i = 0; i < kMutantsPerReader && faults < kFaultsShown; ++i) {
        const std::string mutant = mutator.next();
        const tav_fuzz::Verdict v = judge(mutant);
        ++endings[static_cast<std::size_t>(v.ending)];
        if (!v.fault.empty()) {
            ++faults;
            ADD_FAILURE() << reader.name << " mutant " << i << ": " << v.fault << "\n" << shown(mutant);
        }
    }
    // Mutants that all fail, or all pass, would test next to nothing.
    const int records = endings[static_cast<std::size_t>(Ending::kResult)];
    EXPECT_GT(records, 0);
    EXPECT_LT(records, kMutantsPerReader);
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderMutations, ::testing::ValuesIn(tav_fuzz::kReaders),
                         [](const ::testing::TestParamInfo<ReaderName>& info) {
                             return std::string(info.param.name);
                         });

TEST(ConversionMutations, AgreeWithTheCLibrary) {
    tav_test::TextMutator mutator(
        0x5eedc0de, seed_files("conversions"),
        tav_test::read_fuzz_dictionary((fuzz_dir() / "dict" / "numbers.dict").string()));
    int faults = 0;
    for (int i = 0; i < kMutantTokens && faults < kFaultsShown; ++i) {
        const std::string token = mutator.next();
        const std::string disagreement = tav_fuzz::conversion_disagreement(token);
        if (!disagreement.empty()) {
            ++faults;
            ADD_FAILURE() << disagreement << ": " << shown(token);
        }
    }
}

}  // namespace
