/*
 * Tests the number-to-text helpers. format_fixed must match the classic fixed conversion,
 * including ties rounded on the exact binary value, signed zero, large magnitudes and any process
 * locale. format_energy_line assembles the energy report line, format_general must equal printf's
 * %g, and fill_template replaces {} marks in order with the given values.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "number_text.h"

namespace {

struct FixedCase {
    double value;
    int decimals;
    const char* text;
};

class FormatFixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(FormatFixed, MatchesClassicFixedConversion) {
    const auto& c = GetParam();
    EXPECT_EQ(tav::format_fixed(c.value, c.decimals), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatFixed,
    ::testing::Values(FixedCase{2.5, 0, "2"}, FixedCase{3.5, 0, "4"}, FixedCase{0.125, 2, "0.12"},
                      FixedCase{0.375, 2, "0.38"}, FixedCase{-0.0, 3, "-0.000"},
                      FixedCase{-0.0, 10, "-0.0000000000"}, FixedCase{-0.0004, 3, "-0.000"},
                      FixedCase{1e20, 2, "100000000000000000000.00"},
                      // 0.1 is slightly above one tenth in binary.
                      FixedCase{0.1, 20, "0.10000000000000000555"}, FixedCase{-12.5, 10, "-12.5000000000"},
                      FixedCase{-3.125, 10, "-3.1250000000"}, FixedCase{1234567.0, 1, "1234567.0"},
                      FixedCase{0.5, 0, "0"}, FixedCase{1.0 / 3.0, 16, "0.3333333333333333"}));

TEST(FormatFixedLocale, IgnoresTheProcessLocale) {
    // A locale with a comma decimal mark if one is installed, else C.UTF-8; the checks run either
    // way.
    const char* chosen = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (chosen == nullptr) chosen = std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(tav::format_fixed(1234.5, 2), "1234.50");
    // Per-atom value -12.5 / 4 = -3.125, also printed with ten decimals.
    EXPECT_EQ(tav::format_energy_line(3, -12.5, 4, ""),
              "RGFindFactor= 3: total_e= -12.5000000000 eV (-3.1250000000 eV/atom, Nsite= 4)");
    // Restores the C locale so later tests, including the snprintf reference below, see a dot.
    std::setlocale(LC_ALL, "C");
}

TEST(FormatEnergyLine, AppendsSuffixAndNegativeFactor) {
    // A negative factor is printed as given; 8 / 2 = 4 eV per atom.
    EXPECT_EQ(tav::format_energy_line(-2, 8.0, 2, " (x)"),
              "RGFindFactor= -2: total_e= 8.0000000000 eV (4.0000000000 eV/atom, Nsite= 2) (x)");
}

TEST(FormatFixedNonFinite, DoesNotThrow) {
    // Only a non-empty result is required for NaN.
    EXPECT_FALSE(tav::format_fixed(std::nan(""), 10).empty());
    EXPECT_EQ(tav::format_fixed(INFINITY, 2), "inf");
}

}  // namespace

namespace {

class FormatGeneral : public ::testing::TestWithParam<double> {};

TEST_P(FormatGeneral, EqualsPrintfG) {
    char expected[64];
    // The printf output is the reference text.
    std::snprintf(expected, sizeof expected, "%g", GetParam());
    EXPECT_EQ(tav::format_general(GetParam()), expected);
}

INSTANTIATE_TEST_SUITE_P(Values, FormatGeneral,
                         ::testing::Values(8.0, 1e-7, -0.0, 123456.0, 1234567.0, 0.0001, 0.00001234567,
                                           -2.5e300, 1.0 / 3.0, 100000.0, 999999.5, 0.1 + 0.2));

TEST(FormatGeneralExamples, MatchDocumentedTexts) {
    EXPECT_EQ(tav::format_general(8.0), "8");
    EXPECT_EQ(tav::format_general(1e-7), "1e-07");
    EXPECT_STREQ(tav::format_flag(true), "true");
}

struct TemplateCase {
    const char* text;
    std::vector<std::string> values;
    const char* expected;
};

class FillTemplate : public ::testing::TestWithParam<TemplateCase> {};

TEST_P(FillTemplate, ReplacesMarksInOrder) {
    const TemplateCase& c = GetParam();
    // At most three values in these cases; an empty value stands in for none.
    std::vector<std::string> v = c.values;
    // Padding to three lets the switch index v without bounds checks.
    v.resize(3);
    std::string filled;
    // fill_template takes a braced list, so each value count needs its own call.
    switch (c.values.size()) {
        case 0:
            filled = tav::fill_template(c.text, {});
            break;
        case 1:
            filled = tav::fill_template(c.text, {v[0]});
            break;
        case 2:
            filled = tav::fill_template(c.text, {v[0], v[1]});
            break;
        default:
            filled = tav::fill_template(c.text, {v[0], v[1], v[2]});
            break;
    }
    EXPECT_EQ(filled, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FillTemplate,
    ::testing::Values(
        TemplateCase{"no marks", {}, "no marks"}, TemplateCase{"{} at the start", {"x"}, "x at the start"},
        TemplateCase{"at the end {}", {"x"}, "at the end x"},
        TemplateCase{"trial {} rejected {} in a row", {"7", "1000"}, "trial 7 rejected 1000 in a row"},
        TemplateCase{"{}{}{}", {"a", "b", "c"}, "abc"},
        // A mark inside a value is text, not a place for the next value.
        TemplateCase{"[{}] and {}", {"{}", "y"}, "[{}] and y"},
        TemplateCase{"empty {} value", {""}, "empty  value"},
        // Marks beyond the values stay; values beyond the marks are dropped.
        TemplateCase{"{} and {}", {"x"}, "x and {}"}, TemplateCase{"one {}", {"x", "y"}, "one x"},
        TemplateCase{"a lone { brace", {"x"}, "a lone { brace"}));

}  // namespace
