/*
 * Tests tav::parse_wyc_file and tav::parse_wyc_file_to_symmetry_model against wyc text. The
 * expected format is a header key, a signed int count, then a label and twelve numbers per entry.
 * Tokens may be split by any whitespace, the twelve numbers fill a 3x4 matrix row by row, and text
 * after the declared entries is ignored. Each case writes its input with write_text. error_of
 * turns a parse into its std::runtime_error message, which the malformed cases compare in full,
 * path included.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "wyc_file.h"

namespace {

namespace fs = std::filesystem;

// One file per test process, so that tests run in parallel do not share it.
std::string write_text(const std::string& name, const std::string& text) {
    // The directory is named by the process id and built on every call; create_directories does
    // nothing when it already exists. Files are never removed, and a second write to the same name
    // replaces the old text.
    const fs::path dir = fs::temp_directory_path() / ("tav_wyc_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / name;
    std::ofstream out(path, std::ios::binary);
    out << text;
    return path.string();
}

// Only std::runtime_error is caught, so any other exception still fails the test. A successful
// parse yields "no error", which makes EXPECT_EQ report a mismatch instead of passing silently.
std::string error_of(const std::string& path) {
    try {
        tav::parse_wyc_file(path);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

// Row by row this is rows 1 0 0 0, 0 1 0 0 and 0 0 1 0: an identity rotation with a zero
// translation column.
constexpr const char* kIdentity = "1 0 0 0 0 1 0 0 0 0 1 0";

TEST(WycFile, ReadsEntriesWhateverTheLineBreaks) {
    const std::string one_line =
        write_text("one_line.wyc", std::string("wyc 2 a ") + kIdentity +
                                       " 7 -1 0 0 0.5 0 -1 0 0 0 0 1 2.5e-1 trailing text\n");
    std::string spread = "wyc\n2\na\n";
    // Each space becomes a line feed, so every identity value sits on its own line.
    for (const char* p = kIdentity; *p != '\0'; ++p) spread += (*p == ' ') ? '\n' : *p;
    // The tab and the scientific form are read as whitespace and a number: 2.5e-1 is read as 0.25
    // and lands at row 2, col 3.
    spread += "\n7 -1 0 0 0.5\n0 -1 0 0\n\t0 0 1 2.5e-1\n";
    const std::string spread_path = write_text("spread.wyc", spread);

    for (const std::string& path : {one_line, spread_path}) {
        const tav::WycFile file = tav::parse_wyc_file(path);
        EXPECT_EQ(file.header_key, "wyc");
        EXPECT_EQ(file.declared_n_wyc, 2);
        ASSERT_EQ(file.entries.size(), 2u);
        EXPECT_EQ(file.entries[0].label, "a");
        EXPECT_EQ(file.entries[1].label, "7");  // a label may be a number
        const auto& m0 = file.entries[0].matrix.matrix;
        EXPECT_EQ(m0[0][0], 1.0);
        EXPECT_EQ(m0[1][1], 1.0);
        EXPECT_EQ(m0[2][3], 0.0);
        const auto& m1 = file.entries[1].matrix.matrix;
        EXPECT_EQ(m1[0][0], -1.0);
        // The second entry's rows are -1 0 0 0.5, 0 -1 0 0 and 0 0 1 0.25, so 0.5 is the
        // translation in row 0.
        EXPECT_EQ(m1[0][3], 0.5);
        EXPECT_EQ(m1[1][1], -1.0);
        EXPECT_EQ(m1[2][2], 1.0);
        EXPECT_EQ(m1[2][3], 0.25);
    }
}

// With a count of zero or less no entry is read, so trailing text such as junk is never parsed.
TEST(WycFile, CountOfZeroOrBelowReadsNoEntry) {
    const tav::WycFile empty = tav::parse_wyc_file(write_text("zero.wyc", "Pm-3m 0\n"));
    EXPECT_EQ(empty.header_key, "Pm-3m");
    EXPECT_TRUE(empty.entries.empty());
    const tav::WycFile negative = tav::parse_wyc_file(write_text("neg.wyc", "k -3 junk"));
    EXPECT_EQ(negative.declared_n_wyc, -3);
    EXPECT_TRUE(negative.entries.empty());
}

TEST(WycFile, SymmetryModelKeepsOperationsAndTakesTheGivenGroup) {
    const std::string path =
        write_text("sg.wyc", std::string("225 2 a ") + kIdentity + " b 0 1 0 0.5 1 0 0 0 0 0 1 0");
    // The header key 225 is not used as the group; the group comes only from the second argument,
    // 12.
    const tav::SymmetryModel model = tav::parse_wyc_file_to_symmetry_model(path, 12);
    EXPECT_EQ(model.space_group, 12);
    EXPECT_FALSE(model.from_spglib);
    ASSERT_EQ(model.wyc_operations.size(), 2u);
    EXPECT_EQ(model.wyc_operations[1].matrix[0][1], 1.0);
    EXPECT_EQ(model.wyc_operations[1].matrix[0][3], 0.5);
    EXPECT_EQ(model.wyc_operations[1].matrix[1][0], 1.0);

    // A negative group number is kept as given.
    const tav::SymmetryModel empty = tav::parse_wyc_file_to_symmetry_model(write_text("sg0.wyc", "x 0"), -4);
    EXPECT_EQ(empty.space_group, -4);
    EXPECT_TRUE(empty.wyc_operations.empty());
}

struct MalformedCase {
    const char* name;
    const char* text;
    const char* message;  // followed by " in: " and the path
};

class WycFileMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(WycFileMalformed, NamesTheMissingValueAndThePath) {
    const MalformedCase& c = GetParam();
    const std::string path = write_text(std::string(c.name) + ".wyc", c.text);
    EXPECT_EQ(error_of(path), std::string(c.message) + " in: " + path);
}

// Each case's name field becomes its test name, so names must stay unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, WycFileMalformed,
    ::testing::Values(MalformedCase{"empty", "", "Malformed wyc header"},
                      MalformedCase{"blank", " \n\t\n", "Malformed wyc header"},
                      MalformedCase{"no_count", "wyc\n", "Malformed wyc header"},
                      MalformedCase{"word_count", "wyc two", "Malformed wyc header"},
                      MalformedCase{"float_count_is_read_as_1", "wyc 1.5 a 1 0 0 0 0 1 0 0 0 0 1 0",
                                    "Missing matrix value for wyc entry 0 (row 0, col 0)"},
                      MalformedCase{"count_too_large", "wyc 2147483648", "Malformed wyc header"},
                      MalformedCase{"count_too_small", "wyc -2147483649", "Malformed wyc header"},
                      MalformedCase{"second_label_missing", "wyc 2 a 1 0 0 0 0 1 0 0 0 0 1 0\n",
                                    "Missing label for wyc entry 1"},
                      MalformedCase{"first_label_missing", "wyc 1", "Missing label for wyc entry 0"},
                      MalformedCase{"eleventh_value_missing", "wyc 1 a 1 0 0 0 0 1 0 0 0 0",
                                    "Missing matrix value for wyc entry 0 (row 2, col 2)"},
                      MalformedCase{"eleventh_value_word", "wyc 1 a 1 0 0 0 0 1 0 0 0 0 x 0",
                                    "Missing matrix value for wyc entry 0 (row 2, col 2)"},
                      // 1 is taken as column 3 and the next value fails at the slash.
                      MalformedCase{"fraction", "wyc 1 a 1 0 0 1/2 0 1 0 0 0 0 1 0",
                                    "Missing matrix value for wyc entry 0 (row 1, col 0)"},
                      MalformedCase{"second_entry_short", "wyc 2 a 1 0 0 0 0 1 0 0 0 0 1 0 b 1 0 0 0 0",
                                    "Missing matrix value for wyc entry 1 (row 1, col 1)"},
                      MalformedCase{"out_of_range_value", "wyc 1 a 1e999 0 0 0 0 1 0 0 0 0 1 0",
                                    "Missing matrix value for wyc entry 0 (row 0, col 0)"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST(WycFile, UnopenablePathsNameThePathAsPassed) {
    const std::string missing = "./no/such/dir/file.wyc";
    EXPECT_EQ(error_of(missing), "Could not open wyc file: " + missing);

    // A directory opens as a stream but holds no text.
    const std::string dir = fs::path(write_text("probe.wyc", "x 0")).parent_path().string();
    // The directory is the per-process one that write_text has just made.
    EXPECT_EQ(error_of(dir), "Could not open wyc file: " + dir);

    // The path up to the NUL names a readable file, which must not be read.
    const std::string readable = write_text("prefix.wyc", "x 0");
    const std::string with_nul = readable + std::string(1, '\0') + "tail";
    // The message shows the embedded NUL as the two characters \0.
    EXPECT_EQ(error_of(with_nul), "Could not open wyc file: " + readable + "\\0tail");

    // Neither a device that never ends nor a FIFO without a writer is read.
    EXPECT_EQ(error_of("/dev/zero"), "Could not open wyc file: /dev/zero");
    const std::string fifo = fs::path(readable).parent_path().string() + "/pipe.wyc";
    ::unlink(fifo.c_str());
    // The FIFO is opened with no writer attached. The unlink before it clears a leftover from an
    // earlier run of the same process id.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of(fifo), "Could not open wyc file: " + fifo);
    ::unlink(fifo.c_str());

    // The symmetry-model wrapper also reports an unopenable path as std::runtime_error.
    EXPECT_THROW(tav::parse_wyc_file_to_symmetry_model(missing, 1), std::runtime_error);
}

}  // namespace
