/*
 * Checks the text helpers that turn tokens into numbers, trim and split strings, and read files
 * into lines or raw bytes. Parameterized suites pair each input with its expected value or
 * expected exception type, and the exception text must match exactly. File tests write their
 * content to a temporary file through TempTextFile and read it back by path. The locale test
 * changes the locale of the whole process and sets it back to "C" at its end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "temp_text_file.h"
#include "text_lines.h"

namespace {

using tav::parse_int32;
using tav::parse_real;

// ---------------------------------------------------------------- integers

struct IntCase {
    // The input handed to parse_int32; value is the result it must return.
    const char* token;
    std::int32_t value;
};

class IntegerConversion : public ::testing::TestWithParam<IntCase> {};

// Only a leading number is read: "2.5" gives 2, "7e3" gives 7, and "0x10" gives 0 because
// hexadecimal is not read, so conversion stops at the x.
TEST_P(IntegerConversion, ReadsTheLeadingNumber) {
    EXPECT_EQ(parse_int32(GetParam().token), GetParam().value) << GetParam().token;
}

// The minimum is written as -2147483647 - 1 so that every operand fits in a 32-bit int. The
// zero-padded token shows that leading zeros do not count toward overflow.
INSTANTIATE_TEST_SUITE_P(Cases, IntegerConversion,
                         ::testing::Values(IntCase{"12abc", 12}, IntCase{"2.5", 2}, IntCase{"+064", 64},
                                           IntCase{" \t-5", -5}, IntCase{"0", 0}, IntCase{"-0", 0},
                                           IntCase{"2147483647", 2147483647},
                                           IntCase{"-2147483648", -2147483647 - 1},
                                           IntCase{"00000000000000000000000000042", 42}, IntCase{"0x10", 0},
                                           IntCase{"7e3", 7}));

struct BadCase {
    const char* token;
    // Chooses which exception type the test expects to catch.
    bool out_of_range;  // false: invalid argument
};

class IntegerConversionErrors : public ::testing::TestWithParam<BadCase> {};

// Each branch catches only its expected type, so a wrong exception type escapes and gtest reports
// it as a failure. FAIL() is reached only when no exception is thrown.
TEST_P(IntegerConversionErrors, ThrowsTheStandardMessage) {
    const auto& c = GetParam();
    if (c.out_of_range) {
        try {
            parse_int32(c.token);
            FAIL() << c.token;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoi argument out of range");
        }
    } else {
        try {
            parse_int32(c.token);
            FAIL() << c.token;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid stoi argument");
        }
    }
}

// "- 5" is invalid because a space may not follow the sign, and ".5" is invalid because an integer
// needs a leading digit. The overflow cases go one past each 32-bit limit, plus one far larger
// value.
INSTANTIATE_TEST_SUITE_P(Cases, IntegerConversionErrors,
                         ::testing::Values(BadCase{"", false}, BadCase{"abc", false}, BadCase{"-", false},
                                           BadCase{"+", false}, BadCase{"- 5", false}, BadCase{".5", false},
                                           BadCase{"   ", false}, BadCase{"2147483648", true},
                                           BadCase{"-2147483649", true},
                                           BadCase{"99999999999999999999999999", true}));

// ---------------------------------------------------------------- reals

struct RealCase {
    const char* token;
    double value;
};

class RealConversion : public ::testing::TestWithParam<RealCase> {};

// EXPECT_EQ treats -0.0 and 0.0 as equal, so the signbit check is what tells "-0" and "-1e-400"
// apart from positive zero.
TEST_P(RealConversion, ReadsTheLongestLeadingNumber) {
    const auto& c = GetParam();
    const double got = parse_real(c.token);
    // Bit-for-bit: the expected literals are correctly rounded by the compiler.
    EXPECT_EQ(got, c.value) << c.token;
    EXPECT_EQ(std::signbit(got), std::signbit(c.value)) << c.token;
}

// A dangling exponent is not consumed: "1e" and "1e+" give 1.0. Underflow is not an error:
// "1e-400" gives 0.0 and "4e-320" keeps a subnormal. Hexadecimal is read here, but "0x" and "0xg"
// read only the "0" and give 0.0. "INFx" stops after the infinity word.
INSTANTIATE_TEST_SUITE_P(
    Cases, RealConversion,
    ::testing::Values(RealCase{"0.5x", 0.5}, RealCase{"1e3", 1000.0}, RealCase{"-2.5E-1", -0.25},
                      RealCase{".5", 0.5}, RealCase{"5.", 5.0}, RealCase{"+1", 1.0}, RealCase{"1e", 1.0},
                      RealCase{"1e+", 1.0}, RealCase{"2.5e-x", 2.5}, RealCase{"  7", 7.0},
                      RealCase{"-0", -0.0}, RealCase{"0.1", 0.1},
                      RealCase{"2.2250738585072011e-308", 2.2250738585072011e-308},
                      RealCase{"1.7976931348623157e308", 1.7976931348623157e308}, RealCase{"4e-320", 4e-320},
                      RealCase{"1e-400", 0.0}, RealCase{"-1e-400", -0.0},
                      RealCase{"1e-99999999999999999999", 0.0}, RealCase{"0x1p3", 8.0},
                      RealCase{"-0x.8", -0.5}, RealCase{"0X1.8P1", 3.0}, RealCase{"0x", 0.0},
                      RealCase{"0xg", 0.0}, RealCase{"0e999999999", 0.0},
                      RealCase{"inf", std::numeric_limits<double>::infinity()},
                      RealCase{"-Infinity", -std::numeric_limits<double>::infinity()},
                      RealCase{"INFx", std::numeric_limits<double>::infinity()},
                      RealCase{"1.000000000000000000000000000000000000001", 1.0}));

// NaN never compares equal to itself, so these cases use isnan instead of value cases; "-nan" must
// keep its sign bit.
TEST(RealConversionWords, NotANumberWords) {
    EXPECT_TRUE(std::isnan(parse_real("nan")));
    EXPECT_TRUE(std::isnan(parse_real("NaN(123)")));
    EXPECT_TRUE(std::signbit(parse_real("-nan")));
}

// Whole numbers are what the POSCAR scale line counts as further scales.
TEST(WholeRealToken, OnlyWhenTheConversionReadsEveryCharacter) {
    // A token counts as whole when the conversion reads every character, whether or not the value
    // is in range: "1e999" overflows but is still whole, while "nano" and "infinite" leave
    // characters unread.
    for (const char* whole : {"1", "-2.5e3", ".5", "0x1p3", "inf", "-Infinity", "nan", "NaN(1)", "1e999"}) {
        EXPECT_TRUE(tav::is_whole_real(whole)) << whole;
    }
    for (const char* part : {"", " ", "x", "0.5x", "1e", "1e+", "nano", "infinite", "1,5", "0x", "2 3"}) {
        EXPECT_FALSE(tav::is_whole_real(part)) << part;
    }
    // The embedded NUL after "1" is an unread character, so the token is not whole. A view of
    // length 1 over "12" is whole because only the view's characters count.
    EXPECT_FALSE(tav::is_whole_real(std::string_view("1\0", 2)));
    EXPECT_TRUE(tav::is_whole_real(std::string_view("12", 1)));
}

// The token is a view: neither the characters after it nor a NUL byte inside
// it may join the number.
TEST(ConversionTokenBounds, NumberEndsAtTheViewAndAtANulByte) {
    // A substring view must not let the conversion read past its end: "123" from "1234567", and
    // 2.5 from "2.5", not 2500.
    const std::string_view digits = "1234567";
    EXPECT_EQ(parse_int32(digits.substr(0, 3)), 123);
    EXPECT_EQ(parse_real(std::string_view("2.5e3").substr(0, 3)), 2.5);
    EXPECT_THROW(parse_int32(digits.substr(0, 0)), std::invalid_argument);
    // substr(7) is the empty view at the end of the string, which holds no digits.
    EXPECT_THROW(parse_real(digits.substr(7)), std::invalid_argument);
    // The string is 5 bytes long with a NUL in the middle; the conversion stops at the NUL, so
    // only "12" is read.
    EXPECT_EQ(parse_int32(std::string("12\0"
                                      "34",
                                      5)),
              12);
    EXPECT_EQ(parse_real(std::string("1.5\0"
                                     "e3",
                                     6)),
              1.5);
    // A leading NUL leaves no digits before the stop, so the call throws instead of reading the 7.
    EXPECT_THROW(parse_int32(std::string("\0"
                                         "7",
                                         2)),
                 std::invalid_argument);
    EXPECT_THROW(parse_real(std::string("\0"
                                        "7",
                                        2)),
                 std::invalid_argument);
}

class RealConversionErrors : public ::testing::TestWithParam<BadCase> {};

// Both catch clauses sit in one try, and each one checks that the case's flag agrees with the type
// that was actually thrown.
TEST_P(RealConversionErrors, ThrowsTheStandardMessage) {
    const auto& c = GetParam();
    try {
        parse_real(c.token);
        FAIL() << c.token;
    } catch (const std::out_of_range& e) {
        EXPECT_TRUE(c.out_of_range) << c.token;
        EXPECT_STREQ(e.what(), "stold argument out of range");
    } catch (const std::invalid_argument& e) {
        EXPECT_FALSE(c.out_of_range) << c.token;
        EXPECT_STREQ(e.what(), "invalid stold argument");
    }
}

// "0x1p1030" is 2^1030, above the largest finite double, and the long decimal is about 1.8e309.
// Both must raise out_of_range, whereas underflow in the value cases does not throw.
INSTANTIATE_TEST_SUITE_P(Cases, RealConversionErrors,
                         ::testing::Values(BadCase{"", false}, BadCase{".", false}, BadCase{"e5", false},
                                           BadCase{"x1", false}, BadCase{"+", false}, BadCase{"-.", false},
                                           BadCase{"#1", false}, BadCase{"in", false}, BadCase{"1e400", true},
                                           BadCase{"-1e400", true}, BadCase{"1e99999999999999999999", true},
                                           BadCase{"0x1p1030", true},
                                           BadCase{"1797693134862315807937e288", true}));

TEST(RealConversionLocale, IgnoresTheProcessLocale) {
    // Both locales may be missing on the host; the test then runs in the current locale and still
    // checks the dot-only rule.
    const char* chosen = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (chosen == nullptr) chosen = std::setlocale(LC_ALL, "fr_FR.UTF-8");
    EXPECT_EQ(parse_real("1.5"), 1.5);
    // A comma never acts as the decimal separator, even in a locale that uses one, so "1,5" reads
    // as 1.0.
    EXPECT_EQ(parse_real("1,5"), 1.0);
    // The EXPECTs above do not return early, so this reset runs even when one of them fails.
    std::setlocale(LC_ALL, "C");
}

// ---------------------------------------------------------------- trim and split

TEST(Trim, RemovesExactlyFourCharacters) {
    // Only space, tab, CR and LF are removed from both ends; vertical tab and form feed stay, as
    // the second case shows.
    EXPECT_EQ(tav::trim(" \t\r\n x y \r\n\t "), "x y");
    EXPECT_EQ(tav::trim("\vx\f"), "\vx\f");
    EXPECT_EQ(tav::trim(" \t\r\n"), "");
    EXPECT_EQ(tav::trim(""), "");
}

TEST(SplitWhitespace, SplitsAtSixCharacters) {
    // Runs of separators collapse, and leading or trailing separators produce no empty tokens.
    EXPECT_EQ(tav::split_whitespace(" a\tb\vc\fd\re\nf  "),
              (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    EXPECT_TRUE(tav::split_whitespace("").empty());
    EXPECT_TRUE(tav::split_whitespace(" \v\f\t").empty());
    // Bytes outside ASCII are ordinary characters.
    EXPECT_EQ(tav::split_whitespace("\xc3\xa9 \xff"), (std::vector<std::string>{"\xc3\xa9", "\xff"}));
}

// ---------------------------------------------------------------- line reading

struct LinesCase {
    const char* name;
    std::string content;
    bool strip_carriage_return;
    std::vector<std::string> lines;
};

class LineReading : public ::testing::TestWithParam<LinesCase> {};

TEST_P(LineReading, SplitsAtLineFeeds) {
    const auto& c = GetParam();
    // The second argument to read_text_lines is the prefix for any error message; these cases
    // expect no error.
    tav_test::TempTextFile file(c.content);
    EXPECT_EQ(tav::read_text_lines(file.path(), "x: ", c.strip_carriage_return), c.lines);
}

// A final feed starts no new line, blank lines between feeds are kept, and a CR is stripped only
// directly before a feed and only when the flag is set. One UTF-8 byte-order mark is skipped, and
// only at the very start of the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineReading,
    ::testing::Values(LinesCase{"Empty", "", true, {}},
                      LinesCase{"FinalFeedStartsNoLine", "a\nb\n", true, {"a", "b"}},
                      LinesCase{"LastLineWithoutFeed", "a\nb", true, {"a", "b"}},
                      LinesCase{"LoneFeed", "\n", true, {""}},
                      LinesCase{"BlankLinesKept", "a\n\n\nb", true, {"a", "", "", "b"}},
                      LinesCase{"CarriageReturnBeforeFeed", "a\r\nb\r\n", true, {"a", "b"}},
                      LinesCase{"CarriageReturnKept", "a\r\nb\r\n", false, {"a\r", "b\r"}},
                      LinesCase{"CarriageReturnWithoutFeed", "a\r\nb\r", true, {"a", "b\r"}},
                      LinesCase{"InnerCarriageReturn", "a\rb\n", true, {"a\rb"}},
                      LinesCase{"NulBytes", std::string("a\0b\n", 4), true, {std::string("a\0b", 3)}},
                      LinesCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF" "a\r\nb\r\n", true, {"a", "b"}},
                      LinesCase{"OnlyOneByteOrderMarkSkipped", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", true,
                                {"\xEF\xBB\xBF" "a"}},
                      LinesCase{"ByteOrderMarkAlone", "\xEF\xBB\xBF", true, {}},
                      LinesCase{"ByteOrderMarkThenFeed", "\xEF\xBB\xBF\n", true, {""}},
                      LinesCase{"PartOfAByteOrderMarkKept", "\xEF\xBB" "a\n", true, {"\xEF\xBB" "a"}},
                      LinesCase{"ByteOrderMarkAfterTheStartKept", "a\n\xEF\xBB\xBF" "b", true,
                                {"a", "\xEF\xBB\xBF" "b"}},
                      LinesCase{"Utf16MarkKept", "\xFF\xFE" "a", true, {"\xFF\xFE" "a"}}),
    [](const auto& info) { return info.param.name; });

// A path that names no regular file gets the reader's open failure at once,
// naming the path as given (a NUL byte written as \0).
enum class Unreadable { missing, nul_byte, directory, fifo, endless_device };

struct UnreadableCase {
    const char* name;
    Unreadable kind;
};

// Builds each unreadable path on demand. TearDown removes the FIFO if path_and_shown created one.
class LineReadingErrors : public ::testing::TestWithParam<UnreadableCase> {
protected:
    void TearDown() override {
        if (!fifo_.empty()) ::unlink(fifo_.c_str());
    }

    // The path to read and the text the message shows for it.
    std::pair<std::string, std::string> path_and_shown() {
        switch (GetParam().kind) {
            case Unreadable::missing: {
                // The path goes through a missing directory and "..", and the message must show it
                // as written, not resolved.
                const std::string missing = ::testing::TempDir() + "no_such_dir/../no_such_file.txt";
                return {missing, missing};
            }
            case Unreadable::nul_byte:
                // The part before the NUL names a readable file, which must not be read.
                return {readable_.path() + std::string("\0.other", 7), readable_.path() + "\\0.other"};
            case Unreadable::directory:
                return {::testing::TempDir(), ::testing::TempDir()};
            case Unreadable::fifo:
                // The process id in the name keeps runs in parallel from sharing a FIFO; the
                // unlink clears one left over from an earlier run.
                fifo_ = ::testing::TempDir() + "tav_fifo_" + std::to_string(::getpid());
                ::unlink(fifo_.c_str());
                EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
                return {fifo_, fifo_};
            case Unreadable::endless_device:
                // /dev/zero never reaches end of file, so reading it to the end would not finish.
                return {"/dev/zero", "/dev/zero"};
        }
        // Reached only if kind holds a value outside the enumeration.
        return {};
    }

private:
    // Gives the NUL case a real file named by the part before the NUL.
    tav_test::TempTextFile readable_{"content\n"};
    std::string fifo_;
};

TEST_P(LineReadingErrors, NameThePathAsGiven) {
    const auto [path, shown] = path_and_shown();
    try {
        // The expected message is exactly this prefix followed by the path as shown.
        tav::read_text_lines(path, "Could not open thing: ", true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open thing: " + shown);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, LineReadingErrors,
                         ::testing::Values(UnreadableCase{"Missing", Unreadable::missing},
                                           UnreadableCase{"NulByte", Unreadable::nul_byte},
                                           UnreadableCase{"Directory", Unreadable::directory},
                                           UnreadableCase{"Fifo", Unreadable::fifo},
                                           UnreadableCase{"EndlessDevice", Unreadable::endless_device}),
                         [](const auto& info) { return std::string(info.param.name); });

// 200000 bytes with a NUL at offset 70000 and a final LF must come back byte for byte, so neither
// the NUL nor the line ending is altered.
TEST(RegularFileReading, ReadsTheWholeFileAsBytes) {
    std::string big(200000, 'x');
    big[70000] = '\0';
    big.back() = '\n';
    const tav_test::TempTextFile file(big);
    EXPECT_EQ(tav::read_regular_file(file.path(), "x: "), big);
    const tav_test::TempTextFile empty("");
    EXPECT_EQ(tav::read_regular_file(empty.path(), "x: "), "");
    // Every reader goes through here, so a text saved with a UTF-8
    // byte-order mark reads as the text without one.
    const tav_test::TempTextFile marked("\xEF\xBB\xBF" + big);
    EXPECT_EQ(tav::read_regular_file(marked.path(), "x: "), big);
}

}  // namespace
