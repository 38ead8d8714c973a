/*
 * Tests for three tools: choosing a supercell expansion, allocating recipe sites, and writing the
 * ready-file text. Most cases are tables run through gtest parameterized suites, and each test
 * compares the whole result, log lines included, with a hand-worked expectation. Refusals are
 * checked by their full message, taken through runtime_error_text. Shared builders (orthorhombic,
 * fluorinated_mgo, with, rock_salt_model) give a base input that single tests then edit, so a
 * change to a builder moves every expectation that uses it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ready_file.h"
#include "recipe_allocation.h"
#include "runtime_error_text.h"
#include "supercell_expansion.h"

namespace {

using Lines = std::vector<std::string>;

// Diagonal cell whose rows a, b, c have lengths a, b, c. A zero or NaN argument gives the
// degenerate rows that the refusal cases need.
tav::Lattice orthorhombic(double a, double b, double c) {
    return {{a, 0.0, 0.0}, {0.0, b, 0.0}, {0.0, 0.0, c}};
}

using tav_test::runtime_error_text;

// ---------------------------------------------------------------------------
// Choice of the supercell expansion

struct ExpansionCase {
    // Used as the gtest case name, so it must be a valid identifier and unique in the suite.
    const char* name;
    tav::Lattice lattice;
    std::int32_t n_atom_config;
    std::int32_t n_target_sites;
    // Expected growth factor along a, b and c, in that order.
    std::array<std::int32_t, 3> expansion;
    // Expected site count: n_atom_config times the product of the factors, e.g. 8 × 2·2·2 = 64.
    std::int32_t count;
    // Every log line in order. The line for the kept expansion ends in " *", and the last line
    // repeats the choice.
    Lines log;
};

class ChooseSupercellExpansion : public ::testing::TestWithParam<ExpansionCase> {};

// Checks the chosen factors, the count and the log together, so a different tie rule or stopping
// point shows up even when the final expansion agrees.
TEST_P(ChooseSupercellExpansion, GrowsShortestAxisAndKeepsNearerCount) {
    const ExpansionCase& c = GetParam();
    const auto result = tav::compute_supercell_expansion(c.lattice, c.n_atom_config, c.n_target_sites);
    EXPECT_EQ(result.expansion, c.expansion);
    EXPECT_EQ(result.expanded_n_atom_config, c.count);
    // Compared as whole vectors, so spacing, wording and the "*" marker all count; the "= [1, 1,
    // 1]" form of the early line differs from the "[1,1,1]" of the growth lines.
    EXPECT_EQ(result.log, c.log);
}

// Hand-worked growth sequences; each comment gives the scaled lengths that
// decide the step.
INSTANTIATE_TEST_SUITE_P(
    HandWorked, ChooseSupercellExpansion,
    ::testing::Values(
        // Cubic: a, b, c in turn; 64 is hit exactly and beats 96.
        ExpansionCase{"CubicHitsTarget",
                      orthorhombic(3, 3, 3),
                      8,
                      64,
                      {2, 2, 2},
                      64,
                      {"SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 8",
                       "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 16",
                       "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 32",
                       "SupercellExpansion = [2,2,2]: ExpandedNAtomConfig= 64 *",
                       "SupercellExpansion = [3,2,2]: ExpandedNAtomConfig= 96",
                       "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [2,2,2]"}},
        // Target equal to the cell: one doubling, the unexpanded cell is nearer.
        ExpansionCase{"TargetEqualsCell",
                      orthorhombic(3, 3, 3),
                      4,
                      4,
                      {1, 1, 1},
                      4,
                      {"SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 4 *",
                       "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 8",
                       "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [1,1,1]"}},
        // Fewer targeted sites than the cell holds: the only line with spaces.
        ExpansionCase{"TargetBelowCell",
                      orthorhombic(3, 3, 3),
                      8,
                      7,
                      {1, 1, 1},
                      8,
                      {"NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]"}},
        // 3 lies halfway between 2 and 4: the smaller expansion is kept.
        ExpansionCase{"HalfwayKeepsPrevious",
                      orthorhombic(3, 3, 3),
                      2,
                      3,
                      {1, 1, 1},
                      2,
                      {"SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 2 *",
                       "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 4",
                       "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [1,1,1]"}},
        // Orthorhombic 2, 3, 5: (2,3,5) -> a; (4,3,5) -> b; (4,6,5) -> a;
        // (6,6,5) -> c; 12 is nearer to 10 than 6, so the last one is kept.
        ExpansionCase{"OrthorhombicKeepsLast",
                      orthorhombic(2, 3, 5),
                      1,
                      10,
                      {3, 2, 2},
                      12,
                      {"SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 1",
                       "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 2",
                       "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 4",
                       "SupercellExpansion = [3,2,1]: ExpandedNAtomConfig= 6",
                       "SupercellExpansion = [3,2,2]: ExpandedNAtomConfig= 12 *",
                       "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [3,2,2]"}},
        // a and b tie below a long c: a grows first; then 2 and 4 are equally far from 3.
        ExpansionCase{"TieOfAAndBGoesToA",
                      orthorhombic(1, 1, 10),
                      1,
                      3,
                      {2, 1, 1},
                      2,
                      {"SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 1",
                       "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 2 *",
                       "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 4",
                       "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [2,1,1]"}},
        // b and c tie below a long a: b grows first, then c.
        ExpansionCase{"TieOfBAndCGoesToB",
                      orthorhombic(10, 1, 1),
                      1,
                      2,
                      {1, 2, 1},
                      2,
                      {"SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 1",
                       "SupercellExpansion = [1,2,1]: ExpandedNAtomConfig= 2 *",
                       "SupercellExpansion = [1,2,2]: ExpandedNAtomConfig= 4",
                       "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [1,2,1]"}},
        // Rows are measured by their Euclidean length, not their first component:
        // |a| = 5 here, so b (length 4) grows first; then (5,8,9) -> a.
        ExpansionCase{"SkewRowsMeasuredByLength",
                      tav::Lattice{{3, 4, 0}, {0, 4, 0}, {0, 0, 9}},
                      1,
                      2,
                      {1, 2, 1},
                      2,
                      {"SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 1",
                       "SupercellExpansion = [1,2,1]: ExpandedNAtomConfig= 2 *",
                       "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 4",
                       "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [1,2,1]"}},
        // The count that passes the target is formed in 64 bits; the nearer
        // previous expansion still fits the 32-bit result.
        ExpansionCase{"PassingCountBeyond32Bits",
                      orthorhombic(3, 3, 3),
                      1500000000,
                      std::numeric_limits<std::int32_t>::max(),
                      {1, 1, 1},
                      1500000000,
                      {"SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 1500000000 *",
                       "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 3000000000",
                       "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [1,1,1]"}}),
    [](const ::testing::TestParamInfo<ExpansionCase>& info) { return std::string(info.param.name); });

// In this cubic cell the axes grow a, b, c in turn, so every third step is (k,k,k).
TEST(ChooseSupercellExpansionCubes, PerfectCubeTargetGivesEqualFactors) {
    // In a cubic cell the growth passes through (k,k,k), whose count k^3 is
    // exactly the target, so it must be the one kept.
    for (std::int32_t k = 1; k <= 12; ++k) {
        // One site per cell makes the count equal the product of the factors; k up to 12 reaches a
        // target of 1728.
        const auto result = tav::compute_supercell_expansion(orthorhombic(4, 4, 4), 1, k * k * k);
        EXPECT_EQ(result.expansion, (std::array<std::int32_t, 3>{k, k, k})) << k;
        EXPECT_EQ(result.expanded_n_atom_config, k * k * k) << k;
    }
}

// Like ExpansionCase, but the expected result is the exact message of the thrown
// std::runtime_error.
struct ExpansionErrorCase {
    const char* name;
    tav::Lattice lattice;
    std::int32_t n_atom_config;
    std::int32_t n_target_sites;
    const char* text;
};

class ChooseSupercellExpansionRefuses : public ::testing::TestWithParam<ExpansionErrorCase> {};

// runtime_error_text runs the call and yields the thrown message, so the test fails on any other
// wording, and likewise when no error comes.
TEST_P(ChooseSupercellExpansionRefuses, InputThatCannotEndOrFit) {
    const auto& c = GetParam();
    EXPECT_EQ(runtime_error_text(
                  [&] { tav::compute_supercell_expansion(c.lattice, c.n_atom_config, c.n_target_sites); }),
              c.text);
}

// Refusals for a count that can never grow, rows that cannot be measured, and a nearest count past
// the 32-bit range. The last one differs from the PassingCountBeyond32Bits case, where the 64-bit
// count is only passed through.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseSupercellExpansionRefuses,
    ::testing::Values(
        // Without sites per cell the count never grows.
        ExpansionErrorCase{"NoSitesPerCell", orthorhombic(1, 1, 1), 0, 5,
                           "compute_supercell_expansion requires NAtomConfig of at least 1 when "
                           "NTargetSites >= NAtomConfig, got NAtomConfig=0"},
        ExpansionErrorCase{"NegativeSitesPerCell", orthorhombic(1, 1, 1), -3, 5,
                           "compute_supercell_expansion requires NAtomConfig of at least 1 when "
                           "NTargetSites >= NAtomConfig, got NAtomConfig=-3"},
        ExpansionErrorCase{"ZeroLengthRow", orthorhombic(1, 0, 1), 1, 5,
                           "compute_supercell_expansion requires lattice rows of finite, non-zero "
                           "length; row b"},
        ExpansionErrorCase{"NotANumberRow", orthorhombic(1, 1, std::nan("")), 1, 5,
                           "compute_supercell_expansion requires lattice rows of finite, non-zero "
                           "length; row c"},
        // 2.2e9 is nearer to the target than 1.1e9 but beyond the 32-bit count.
        ExpansionErrorCase{"NearestCountBeyond32Bits", orthorhombic(1, 1, 1), 1100000000,
                           std::numeric_limits<std::int32_t>::max(),
                           "compute_supercell_expansion: the nearest supercell holds more sites "
                           "than a 32-bit count: 2200000000"}),
    [](const ::testing::TestParamInfo<ExpansionErrorCase>& info) { return std::string(info.param.name); });

TEST(ChooseSupercellExpansionRefuses, CellLargerThanTargetNeedsNoGrowth) {
    // The early answer does not depend on the cell, so it is not refused.
    const auto result = tav::compute_supercell_expansion(orthorhombic(0, 0, 0), 0, -1);
    // 0 sites per cell exceeds a target of -1, so the early answer [1,1,1] comes back before the
    // all-zero lattice is looked at.
    EXPECT_EQ(result.expansion, (std::array<std::int32_t, 3>{1, 1, 1}));
    // The count is the cell's own n_atom_config, unscaled, even when it is zero.
    EXPECT_EQ(result.expanded_n_atom_config, 0);
}

// ---------------------------------------------------------------------------
// Recipe allocation

struct AllocationInput {
    // One entry per species of the primitive cell, as {kind, n per cell, oxidation}; the order
    // sets the order of the result's cellions and final recipes.
    std::vector<tav::PrimitiveCellion> cellions;
    // Target site counts by kind. A kind missing from the cell, such as F, is appended to the
    // result's cellions with n_primitive 0.
    std::vector<tav::KindCount> targets;
    // Number of primitive cells; a species' supercell count is n × multiplier, e.g. 1 × 4 = 4 Mg
    // sites.
    std::int32_t multiplier = 1;
    std::vector<tav::Recipe> recipes;
    // Oxidation by kind. Only the first entry of a kind is used, and a kind with no entry gets 0.
    std::vector<tav::KindOxidation> charges;

    // Every test goes through here, so the strict flag is the only thing that differs between the
    // two modes of one input.
    tav::RecipeAllocationResult run(bool strict) const {
        return tav::compute_recipe_allocation(cellions, targets, multiplier, strict, recipes, charges);
    }
};

// MgO cell with one Mg and one O, four cells, two O sites to become F.
AllocationInput fluorinated_mgo() {
    AllocationInput in;
    in.cellions = {{"Mg", 1, 2.0}, {"O", 1, -2.0}};
    in.targets = {{"Mg", 4}, {"O", 4}, {"F", 2}};
    in.multiplier = 4;
    in.recipes = {{"O", {"O", "F"}}};
    // F is listed twice to show that the first entry, -1.0, wins.
    in.charges = {{"Mg", 2.0}, {"O", -2.0}, {"F", -1.0}, {"F", -7.0}};
    return in;
}

// O must serve 4 O and 2 F, so it needs 6 sites but has 4: delta_need 2, and vac becomes -2, a
// count of sites to add.
TEST(RecipeAllocation, ShortageIsReportedAndBecomesNegativeVacancy) {
    const auto result = fluorinated_mgo().run(false);

    ASSERT_EQ(result.cellions.size(), 3u);
    const tav::Cellion& mg = result.cellions[0];
    EXPECT_EQ(mg.kind, "Mg");
    EXPECT_EQ(mg.n_primitive, 1);
    EXPECT_EQ(mg.need, 4);
    EXPECT_EQ(mg.delta_need, 0);
    EXPECT_FALSE(mg.has_recipe);
    EXPECT_FALSE(mg.skipped_in_other_recipe);
    const tav::Cellion& o = result.cellions[1];
    EXPECT_TRUE(o.has_recipe);
    // need = O's own target 4 + the 2 F the recipe makes.
    EXPECT_EQ(o.need, 6);
    EXPECT_EQ(o.delta_need, 2);
    const tav::Cellion& f = result.cellions[2];
    EXPECT_EQ(f.kind, "F");
    EXPECT_EQ(f.n_primitive, 0);
    // F is named in O's recipe, so it is marked skipped and gets no final recipe of its own.
    EXPECT_EQ(f.oxidation, -1.0);  // the first charges entry of F
    EXPECT_TRUE(f.skipped_in_other_recipe);
    EXPECT_FALSE(f.has_recipe);
    EXPECT_EQ(f.need, 0);
    EXPECT_EQ(f.delta_need, 0);

    // Set because at least one species needs more sites than the supercell holds.
    EXPECT_TRUE(result.need_wyc);
    ASSERT_EQ(result.final_recipes.size(), 2u);
    const tav::FinalRecipe& mg_recipe = result.final_recipes[0];
    EXPECT_EQ(mg_recipe.from_kind, "Mg");
    EXPECT_EQ(mg_recipe.oxidation, 2.0);
    EXPECT_EQ(mg_recipe.random_pickup, 4);
    // Mg has no recipe, yet it still gets a final recipe that keeps its 4 sites, with no
    // modifications.
    EXPECT_EQ(mg_recipe.random_pickup_trial, 1);
    EXPECT_EQ(mg_recipe.vac, 0);
    EXPECT_TRUE(mg_recipe.modifications.empty());
    const tav::FinalRecipe& o_recipe = result.final_recipes[1];
    EXPECT_EQ(o_recipe.from_kind, "O");
    EXPECT_EQ(o_recipe.random_pickup, 4);
    // vac = random_pickup - need = 4 - 6; a negative value stands for sites to add.
    EXPECT_EQ(o_recipe.vac, -2);
    ASSERT_EQ(o_recipe.modifications.size(), 1u);
    EXPECT_EQ(o_recipe.modifications[0].to, "F");
    EXPECT_EQ(o_recipe.modifications[0].oxidation, -1.0);
    EXPECT_EQ(o_recipe.modifications[0].count, 2);

    // The INFO line for a shortage comes before that species' "For n(...)" line, and each
    // modification follows as a "... n(kind)=" line.
    EXPECT_EQ(result.log, (Lines{"For n(Mg)= 4: Needs 0 (currently, 4)",
                                 "[INFO] Additional sites are required for O: DNeed=2 (Need=6, current=4)",
                                 "For n(O)= 6: Needs 2 (currently, 4)", "... n(F)= 2"}));
}

// The same input in strict mode stops at F, because the 4 O sites are all taken by the O target.
TEST(RecipeAllocation, StrictModeRefusesTheShortage) {
    EXPECT_EQ(runtime_error_text([] { fluorinated_mgo().run(true); }),
              "StrictNoAddedSites could not satisfy the target count for F. Remaining=2.");
}

// With 2 O per cell there are 8 O sites, exactly 6 O + 2 F, so both modes give the same result and
// log.
TEST(RecipeAllocation, ExactDistributionAgreesInBothModes) {
    // Two O per cell: 8 O sites, 6 stay O and 2 become F, with nothing to add.
    AllocationInput in = fluorinated_mgo();
    in.cellions[1].n = 2;
    in.targets = {{"Mg", 4}, {"O", 6}, {"F", 2}};
    const Lines log{"For n(Mg)= 4: Needs 0 (currently, 4)", "For n(O)= 8: Needs 0 (currently, 8)",
                    "... n(F)= 2"};
    for (bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "default");
        const auto result = in.run(strict);
        EXPECT_FALSE(result.need_wyc);
        EXPECT_EQ(result.log, log);
        ASSERT_EQ(result.final_recipes.size(), 2u);
        const tav::FinalRecipe& o_recipe = result.final_recipes[1];
        EXPECT_EQ(o_recipe.random_pickup, 8);
        EXPECT_EQ(o_recipe.vac, 0);
        ASSERT_EQ(o_recipe.modifications.size(), 1u);
        EXPECT_EQ(o_recipe.modifications[0].count, 2);
        EXPECT_EQ(result.cellions[1].need, 8);
        EXPECT_EQ(result.cellions[1].delta_need, 0);
    }
}

// 8 O sites against a target of 5: Needs -3, so vac is 3 and no INFO line is written.
TEST(RecipeAllocation, SurplusBecomesVacanciesWithoutShortageLine) {
    AllocationInput in;
    in.cellions = {{"O", 2, -2.0}};
    in.targets = {{"O", 5}};
    in.multiplier = 4;
    const auto result = in.run(false);
    EXPECT_FALSE(result.need_wyc);
    EXPECT_EQ(result.log, Lines{"For n(O)= 5: Needs -3 (currently, 8)"});
    ASSERT_EQ(result.final_recipes.size(), 1u);
    EXPECT_EQ(result.final_recipes[0].vac, 3);
    // Sites kept plus vacancies account for every source site.
    EXPECT_EQ(5 + result.final_recipes[0].vac, result.final_recipes[0].random_pickup);
}

// Without a recipe, 4 Mg sites against a target of 6 give delta 2, vac -2 and need_wyc.
TEST(RecipeAllocation, NonRecipeShortageIsReported) {
    AllocationInput in;
    in.cellions = {{"Mg", 1, 2.0}};
    in.targets = {{"Mg", 6}};
    in.multiplier = 4;
    const auto result = in.run(false);
    EXPECT_TRUE(result.need_wyc);
    EXPECT_EQ(result.log, (Lines{"[INFO] Additional sites are required for Mg: DNeed=2 (Need=6, current=4)",
                                 "For n(Mg)= 6: Needs 2 (currently, 4)"}));
    EXPECT_EQ(result.final_recipes[0].vac, -2);
}

// The second O recipe, O -> N, is ignored, so N's target of 3 goes unserved here without an error.
TEST(RecipeAllocation, OnlyTheFirstRecipeOfAKindIsUsed) {
    AllocationInput in;
    in.cellions = {{"O", 1, -2.0}};
    in.targets = {{"O", 1}, {"F", 1}, {"N", 3}};
    in.multiplier = 2;
    in.recipes = {{"O", {"F", "vac"}}, {"O", {"N"}}, {"Cl", {"Br"}}};
    in.charges = {{"F", -1.0}, {"N", -3.0}};
    const auto result = in.run(false);
    ASSERT_FALSE(result.final_recipes.empty());
    const auto& mods = result.final_recipes[0].modifications;
    ASSERT_EQ(mods.size(), 2u);
    EXPECT_EQ(mods[0].to, "F");
    EXPECT_EQ(mods[0].count, 1);
    // A target kind without a target count is kept with 0 sites.
    EXPECT_EQ(mods[1].to, "vac");
    // "vac" has no target and no charges entry, so both its count and its oxidation are 0.
    EXPECT_EQ(mods[1].count, 0);
    EXPECT_EQ(mods[1].oxidation, 0.0);
    // F and N are named in a recipe's list, so they get no final recipe;
    // the recipe from Cl (no such species) adds nothing.
    EXPECT_EQ(result.final_recipes.size(), 1u);
    // Index 1 is F and index 2 is N, appended in the order of the targets.
    EXPECT_TRUE(result.cellions[1].skipped_in_other_recipe);
    EXPECT_TRUE(result.cellions[2].skipped_in_other_recipe);
}

// Each O entry counts on its own against the full O target of 3. Each has 1 × 2 = 2 sites, so each
// is short by one.
TEST(RecipeAllocation, RepeatedSpeciesRunsEachCountTheFullTargets) {
    AllocationInput in;
    in.cellions = {{"O", 1, -2.0}, {"Mg", 1, 2.0}, {"O", 1, -2.0}};
    in.targets = {{"O", 3}, {"Mg", 2}};
    in.multiplier = 2;
    const auto result = in.run(false);
    ASSERT_EQ(result.cellions.size(), 3u);
    EXPECT_EQ(result.cellions[0].need, 3);
    EXPECT_EQ(result.cellions[2].need, 3);
    EXPECT_EQ(result.final_recipes[0].vac, -1);
    EXPECT_EQ(result.final_recipes[2].vac, -1);
}

// With no O target the recipe may hand all 2 O sites to F. Strict mode still reports F as unserved
// with Remaining=2, as the expected text shows.
TEST(RecipeAllocation, StrictSourceWithoutOwnTargetLeavesTargetsUnserved) {
    // The recipe species has no target of its own, so nothing is spare for F.
    AllocationInput in;
    in.cellions = {{"O", 1, -2.0}};
    in.targets = {{"F", 2}};
    in.multiplier = 2;
    in.recipes = {{"O", {"F"}}};
    EXPECT_EQ(runtime_error_text([&] { in.run(true); }),
              "StrictNoAddedSites could not satisfy the target count for F. Remaining=2.");
}

// Each case holds its whole input, and the expected text is the full strict-mode message.
struct StrictErrorCase {
    const char* name;
    AllocationInput input;
    const char* text;
};

class RecipeAllocationStrict : public ::testing::TestWithParam<StrictErrorCase> {};

// Every case runs in strict mode only; the default mode of these inputs is not checked here.
TEST_P(RecipeAllocationStrict, MismatchIsRefused) {
    EXPECT_EQ(runtime_error_text([&] { GetParam().input.run(true); }), GetParam().text);
}

// Builds an input with no charges, so every kind's oxidation falls back to what the allocation
// uses when a kind has no entry.
AllocationInput with(std::vector<tav::PrimitiveCellion> cellions, std::vector<tav::KindCount> targets,
                     std::int32_t multiplier, std::vector<tav::Recipe> recipes) {
    AllocationInput in;
    in.cellions = std::move(cellions);
    in.targets = std::move(targets);
    in.multiplier = multiplier;
    in.recipes = std::move(recipes);
    return in;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecipeAllocationStrict,
    ::testing::Values(
        // 8 O sites, 6 kept, F has no target: 2 sites cannot go anywhere.
        StrictErrorCase{"Undistributed", with({{"O", 2, -2.0}}, {{"O", 6}}, 4, {{"O", {"O", "F"}}}),
                        "StrictNoAddedSites could not fully distribute the available source "
                        "sites for O. Remaining capacity=2."},
        StrictErrorCase{"InexactNonRecipe", with({{"Mg", 1, 2.0}}, {{"Mg", 3}}, 4, {}),
                        "StrictNoAddedSites requires an exact target count for non-recipe "
                        "species Mg. Delta=-1."},
        // The species error comes before the target check of the last step.
        StrictErrorCase{"SpeciesErrorFirst", with({{"Mg", 1, 2.0}}, {{"Mg", 5}, {"Zn", 1}}, 4, {}),
                        "StrictNoAddedSites requires an exact target count for non-recipe "
                        "species Mg. Delta=1."}),
    [](const ::testing::TestParamInfo<StrictErrorCase>& info) { return std::string(info.param.name); });

// 4096 O per cell times 2^20 cells is 2^12 · 2^20 = 2^32 sites, one past the range of a 32-bit
// count.
TEST(RecipeAllocation, CountsBeyond32BitsAreRefused) {
    // Z times the species count is 2^32 sites.
    const std::string pickup = runtime_error_text([] {
        with({{"O", 4096, -2.0}}, {}, 1 << 20, {}).run(false);
    });
    EXPECT_EQ(pickup,
              "compute_recipe_allocation: the supercell count of O is beyond the 32-bit range: "
              "4294967296");
    // Two targets of the recipe sum beyond the 32-bit range.
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    const std::string need = runtime_error_text([&] {
        // The need of O sums the F and N targets: 2 × 2147483647 = 4294967294.
        with({{"O", 1, -2.0}}, {{"F", big}, {"N", big}}, 1, {{"O", {"F", "N"}}}).run(false);
    });
    EXPECT_EQ(need, "compute_recipe_allocation: the need of O is beyond the 32-bit range: 4294967294");
}

// ---------------------------------------------------------------------------
// Ready-file text

const std::string kSeparator(154, '=');

// The c row leans and points to negative z, to test signed, fixed-precision output. The prefix
// holds a space and a tab to test the replacement, and only the O recipe has modifications, with a
// vac of count -1.
tav::ReadyModel rock_salt_model() {
    tav::ReadyModel model;
    model.lattice = {{4.2, 0.0, 0.0}, {0.0, 4.2, 0.0}, {0.5, 0.0, -4.25}};
    model.atoms = {{"Mg", 2.0, 0.0, 0.0, 0.0}, {"O", -2.0, 0.5, 0.5, 0.125}};
    model.supercell_expansion = {2, 3, 1};
    model.rg_find_factor = 3;
    // The text written below shows ChopLevel from the options (8 by default, 12 when set), not
    // this 100.
    model.chop_level = 100.0;
    model.output_prefix = "MgO rock\tsalt";
    model.recipes = {{"Mg", 2.0, 6, 1, {}}, {"O", -2.0, 6, 1, {{"F", -1.0, 2}, {"vac", 0.0, -1}}}};
    return model;
}

TEST(ReadyFileText, WorkedExampleLineForLine) {
    // Lattice and fractional positions take 10 decimals and oxidations 3. NAtomConfig is the atom
    // count. The prefix gets '_' for white space plus the default "_001". NRecipe counts only the
    // one recipe that has modifications. With default options the RunningIndexDelta line is -600.
    const std::string expected =
        "vec_a 4.2000000000 0.0000000000 0.0000000000\n"
        "vec_b 0.0000000000 4.2000000000 0.0000000000\n"
        "vec_c 0.5000000000 0.0000000000 -4.2500000000\n"
        "NAtomConfig 2\n"
        "AtomConfig\n"
        "Mg 2.000 0.0000000000 0.0000000000 0.0000000000\n"
        "O -2.000 0.5000000000 0.5000000000 0.1250000000\n"
        "SupercellExpansion 2 3 1\n"
        "ChopLevel 8\n"
        "RGFindFactor 3\n"
        "OutputPrefix MgO_rock_salt_001\n"
        "verbose(Yes1No0) 0\n"
        "CreateRecipeStrictMode(Yes1No0) 0\n"
        "PrintTheStablestUnstablest(Yes1No0) 1\n"
        "RunningIndexDelta(Negative:TargetCPUTimeInSec) -600\n"
        "RunningIndexMonitor(No-1) 10000\n"
        "Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) 1\n"
        "MaxSwap(NoLimit-1) 100\n"
        "RestartRecipeFilename(IfNo;none) none\n" +
        kSeparator + "\n" + "NRecipe 1\n" + kSeparator + "\n" +
        "kind=oxidation=random_pickup=random_pickup_trial=[[[to_which(kind;\"vac\"->delete)"
        "=to_which(oxidation)=to_which(number)]]]\n" +
        kSeparator + "\n" + "O -2.000 6 1 F -1.000 2 vac 0.000 -1\n" + kSeparator + "\n" +
        "NEnergyTableLine(if-1,auto) 1\n" + kSeparator + "\n" + "-1000000000000000000000000000 0 X\n" +
        kSeparator + "\n" +
        "Tips on SWAP: \"STOPSWAP.txt\" created during swap() will abort swap() in the middle of "
        "swap().";
    // Compared as one string, so the separators, the field order and the missing final newline all
    // count.
    EXPECT_EQ(tav::write_ready_file_text(rock_salt_model(), tav::ReadyFileOptions{}), expected);
}

TEST(ReadyFileText, EveryOptionReachesItsLine) {
    tav::ReadyFileOptions options;
    options.target_cpu_time_sec = 1;
    // 5000000000 does not fit 32 bits, and a nonzero delta is written as it is instead of the
    // negated CPU time.
    options.running_index_delta = 5000000000LL;
    options.chop_level = 12;
    options.verbose = 1;
    options.create_recipe_strict_mode = 1;
    options.print_stablest_unstablest = 0;
    options.running_index_monitor = -1;
    options.swap = 2;
    options.max_swap = -1;
    options.restart_recipe_filename = "restart.txt";
    options.n_energy_table_line = -1;
    options.energy_table_default_line = "0 0 Y";
    // An empty suffix leaves the prefix with no "_001".
    options.output_prefix_suffix = "";
    const std::string text = tav::write_ready_file_text(rock_salt_model(), options);
    // Each line is searched with a newline on both sides, so only a whole line of the text can
    // match it.
    for (const char* line :
         {"\nChopLevel 12\n", "\nOutputPrefix MgO_rock_salt\n", "\nverbose(Yes1No0) 1\n",
          "\nCreateRecipeStrictMode(Yes1No0) 1\n", "\nPrintTheStablestUnstablest(Yes1No0) 0\n",
          "\nRunningIndexDelta(Negative:TargetCPUTimeInSec) 5000000000\n", "\nRunningIndexMonitor(No-1) -1\n",
          "\nSwap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) 2\n",
          "\nMaxSwap(NoLimit-1) -1\n", "\nRestartRecipeFilename(IfNo;none) restart.txt\n",
          "\nNEnergyTableLine(if-1,auto) -1\n", "\n0 0 Y\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

struct PrefixCase {
    const char* prefix;
    const char* suffix;
    const char* line;
};

class ReadyFileOutputPrefix : public ::testing::TestWithParam<PrefixCase> {};

// Only the prefix and the suffix change; the rest of the model stays the rock-salt example.
TEST_P(ReadyFileOutputPrefix, WhiteSpaceReplacedAndEmptyDefaulted) {
    tav::ReadyModel model = rock_salt_model();
    model.output_prefix = GetParam().prefix;
    tav::ReadyFileOptions options;
    options.output_prefix_suffix = GetParam().suffix;
    const std::string text = tav::write_ready_file_text(model, options);
    EXPECT_NE(text.find(std::string("\n") + GetParam().line + "\n"), std::string::npos) << text;
}

// An empty prefix becomes "tavpy". Each of the six C white-space characters becomes '_', so with
// "_x" the line ends in seven underscores and x.
INSTANTIATE_TEST_SUITE_P(Cases, ReadyFileOutputPrefix,
                         ::testing::Values(PrefixCase{"two words", "_001", "OutputPrefix two_words_001"},
                                           PrefixCase{"", "_001", "OutputPrefix tavpy_001"},
                                           PrefixCase{"", "", "OutputPrefix tavpy"},
                                           PrefixCase{" \t\n\v\f\r", "_x", "OutputPrefix _______x"},
                                           // Only the C white space: a no-break space byte stays.
                                           PrefixCase{"a\xa0"
                                                      "b",
                                                      "",
                                                      "OutputPrefix a\xa0"
                                                      "b"},
                                           // The suffix is appended as it is, spaces included.
                                           PrefixCase{"p", " s", "OutputPrefix p s"}));

// The recipe table body is empty, so the separator after the header and the one closing the table
// touch.
TEST(ReadyFileText, NoChangingRecipeLeavesAdjacentSeparators) {
    tav::ReadyModel model = rock_salt_model();
    model.recipes.pop_back();  // only the recipe without modifications remains
    const std::string text = tav::write_ready_file_text(model, tav::ReadyFileOptions{});
    EXPECT_NE(text.find("\nNRecipe 0\n"), std::string::npos);
    EXPECT_NE(text.find("to_which(number)]]]\n" + kSeparator + "\n" + kSeparator + "\nNEnergyTableLine"),
              std::string::npos);
}

// With running_index_delta at its default the line carries the negated target CPU time, and
// -INT32_MIN, 2147483648, only fits in 64 bits.
TEST(ReadyFileText, RunningIndexDeltaZeroWritesNegativeCpuTime) {
    tav::ReadyFileOptions options;
    options.target_cpu_time_sec = std::numeric_limits<std::int32_t>::min();
    const std::string text = tav::write_ready_file_text(rock_salt_model(), options);
    // The negation is formed in 64 bits.
    EXPECT_NE(text.find("\nRunningIndexDelta(Negative:TargetCPUTimeInSec) 2147483648\n"), std::string::npos);
}

}  // namespace
