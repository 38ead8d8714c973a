/*
 * Tests how evaluate_guide_energy picks an rg_find_factor for the Ewald sum and reports one text
 * line for each factor it evaluates. Parameterized cases cover the shortcuts: skipping the Ewald
 * evaluation writes a single "skipped *write_only" line with zero energy, a positive fixed factor
 * is evaluated once and marked *fixed, and skipping optimization without a fixed factor evaluates
 * factor 1 and marks it *skipped. The search tests recompute the totals with compute_ewald_energy
 * and compare the chosen factor, the total and every formatted line. A last test checks that a NaN
 * total ends the search with an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "energy_calibration.h"
#include "ewald.h"
#include "ewald_fixtures.h"
#include "guide_records.h"
#include "number_text.h"

namespace {

using namespace ewald_fixtures;

// The rock salt fixture is doubled along b.
tav::ReadyModel calibration_model() {
    tav::ReadyModel model = rock_salt(5.2);
    model.supercell_expansion = {1, 2, 1};
    return model;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct SingleLineCase {
    const char* name;
    bool skip_ewald;
    bool skip_rg;
    std::int32_t fixed;
    std::int32_t factor;
    const char* suffix;  // empty: the write-only line
};

// gtest calls this to print the case name instead of raw bytes.
void PrintTo(const SingleLineCase& c, std::ostream* os) { *os << c.name; }

class CalibrationShortcuts : public ::testing::TestWithParam<SingleLineCase> {};

TEST_P(CalibrationShortcuts, WriteOneLineForTheirFactor) {
    const SingleLineCase& c = GetParam();
    const tav::ReadyModel model = calibration_model();
    tav::GuideOptions options;
    options.skip_ewald_evaluation = c.skip_ewald;
    options.skip_rg_optimization = c.skip_rg;
    options.fixed_rg_find_factor = c.fixed;
    options.chop_level = 9.0;
    const tav::GuideEnergyReport report = tav::evaluate_guide_energy(model, options);
    ASSERT_EQ(report.lines.size(), 1u);
    EXPECT_EQ(report.energy.rg_find_factor, c.factor);
    // An empty suffix marks a write-only case, which reports no evaluated energy.
    if (std::string(c.suffix).empty()) {
        EXPECT_EQ(report.lines[0],
                  "RGFindFactor= " + std::to_string(c.factor) + ": total_e= skipped *write_only");
        EXPECT_EQ(report.energy.n_sites, 0u);
        EXPECT_EQ(report.energy.total, 0.0);
        EXPECT_EQ(report.energy.real, 0.0);
    } else {
        // The expected total comes from the same Ewald computation, with the case's factor and
        // chop level 9.0.
        const tav::EwaldEnergy expected = tav::compute_ewald_energy(model, c.factor, 9.0);
        EXPECT_EQ(report.energy.total, expected.total);
        EXPECT_EQ(report.lines[0], tav::format_energy_line(c.factor, expected.total, 16, c.suffix));
    }
}

// Write-only beats both a fixed factor and skipping, a positive fixed factor beats skipping, and a
// fixed factor of -1 or 0 falls back to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, CalibrationShortcuts,
    ::testing::Values(SingleLineCase{"write_only_without_factor", true, false, -1, 1, ""},
                      SingleLineCase{"write_only_with_factor", true, false, 3, 3, ""},
                      SingleLineCase{"write_only_wins_over_skip", true, true, -1, 1, ""},
                      SingleLineCase{"fixed", false, false, 2, 2, " *fixed"},
                      SingleLineCase{"fixed_wins_over_skip", false, true, 4, 4, " *fixed"},
                      SingleLineCase{"skipped", false, true, -1, 1, " *skipped"},
                      SingleLineCase{"skipped_with_zero_factor", false, true, 0, 1, " *skipped"}),
    [](const auto& info) { return std::string(info.param.name); });

// The oracle computes the totals factor by factor and finds the first one
// that equals its predecessor bit for bit.
TEST(CalibrationSearch, ChoosesTheFactorBeforeTheFirstExactRepeat) {
    for (tav::ReadyModel model : {calibration_model(), triclinic_mix(), fluorite(5.4)}) {
        tav::GuideOptions options;
        options.fixed_rg_find_factor = 0;  // none
        options.chop_level = 8.0;
        // The oracle evaluates factor 1, then keeps adding factors until one total equals the
        // previous total bit for bit, up to 40 totals.
        std::vector<double> totals{tav::compute_ewald_energy(model, 1, 8.0).total};
        while (totals.size() < 40) {
            totals.push_back(
                tav::compute_ewald_energy(model, static_cast<std::int32_t>(totals.size()) + 1, 8.0).total);
            if (totals[totals.size() - 1] == totals[totals.size() - 2]) break;
        }
        // If the total at factor 5 repeats the total at factor 4, totals holds five values and
        // factor 4 is chosen.
        const std::int32_t chosen = static_cast<std::int32_t>(totals.size()) - 1;
        ASSERT_GT(chosen, 1);  // a real search, not the first step

        const tav::GuideEnergyReport report = tav::evaluate_guide_energy(model, options);
        EXPECT_EQ(report.energy.rg_find_factor, chosen);
        EXPECT_EQ(report.energy.total, totals[chosen - 1]);
        const std::uint64_t n_sites = tav::supercell_site_count(model);
        // There is one line for every evaluated factor, including the repeating one after the
        // chosen factor.
        ASSERT_EQ(report.lines.size(), totals.size());
        for (std::size_t i = 0; i < totals.size(); ++i) {
            const std::int32_t factor = static_cast<std::int32_t>(i) + 1;
            // Only the chosen factor's line carries the " *" mark.
            const std::string suffix = factor == chosen ? " *" : "";
            EXPECT_EQ(report.lines[i], tav::format_energy_line(factor, totals[i], n_sites, suffix));
        }
    }
}

TEST(CalibrationSearch, EqualTotalsAtOneAndTwoChooseOne) {
    tav::ReadyModel model = calibration_model();
    // With all charges at zero every total is 0, so factor 2 repeats factor 1 at once and the
    // search reports two lines.
    for (tav::ReadyAtom& atom : model.atoms) atom.oxidation = 0.0;
    const tav::GuideEnergyReport report = tav::evaluate_guide_energy(model, tav::GuideOptions{});
    ASSERT_EQ(report.lines.size(), 2u);
    EXPECT_TRUE(ends_with(report.lines[0], ") *")) << report.lines[0];
    EXPECT_TRUE(ends_with(report.lines[1], ")")) << report.lines[1];
    // An rfind from position 0 that returns 0 checks that the line starts with this text.
    EXPECT_EQ(report.lines[0].rfind("RGFindFactor= 1: total_e= 0.0000000000 eV", 0), 0u);
    EXPECT_EQ(report.energy.rg_find_factor, 1);
}

// A total that is not a number never repeats: the search stops at once with
// the cause instead of running forever.
TEST(CalibrationSearch, NotANumberTotalEndsWithItsCause) {
    tav::ReadyModel flat = calibration_model();
    // A zero c vector gives the cell zero volume.
    flat.lattice.c = {0.0, 0.0, 0.0};
    tav::ReadyModel bad_charge = calibration_model();
    bad_charge.atoms[2].oxidation = std::numeric_limits<double>::quiet_NaN();
    // The test requires both messages to contain every expected phrase, including "zero volume".
    for (const tav::ReadyModel& model : {flat, bad_charge}) {
        try {
            tav::evaluate_guide_energy(model, tav::GuideOptions{});
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("rg_find_factor calibration failed"), std::string::npos);
            EXPECT_NE(message.find("not a number at RGFindFactor= 1"), std::string::npos);
            EXPECT_NE(message.find("zero volume"), std::string::npos);
        }
    }
    // The shortcuts evaluate once and report what they get.
    tav::GuideOptions fixed;
    fixed.fixed_rg_find_factor = 2;
    // A fixed factor evaluates the flat cell only once and returns the NaN total without throwing.
    EXPECT_TRUE(std::isnan(tav::evaluate_guide_energy(flat, fixed).energy.total));
}

}  // namespace
