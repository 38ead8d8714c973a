/*
 * Tests for the model checks run before solving: check_enumerable_recipes, check_recipe_counts,
 * check_scorable_cell, check_scorable_structure and check_finite_energy. Each test builds a
 * ReadyModel from the solve_fixtures builders, often with one deliberate fault. It then either
 * expects no exception or compares the thrown runtime_error text word for word through
 * runtime_error_text. Recipe refusals are driven by a table, one named test per row. The scorable
 * checks are shown to name the exact field path and its printed value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "model_checks.h"
#include "records.h"
#include "runtime_error_text.h"
#include "solve_fixtures.h"

namespace {

using solve_fixtures::fluorine_nitrogen;
using solve_fixtures::lithium_aluminium;
using solve_fixtures::magnesia;
using solve_fixtures::recipe;
using solve_fixtures::with_recipes;
using tav_test::runtime_error_text;

// Poison values used to make a single field non-finite; the error text prints them as nan, inf and
// -inf.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One table row; error holds the full expected message, and an empty error means the model must
// pass unchanged.
struct RecipeCase {
    const char* name;
    tav::ReadyModel model;
    std::string error;  // empty: enumerable
};

// Worked sums: assigns_more_than_picked counts 3 + 1 + 3 = 7 against a pickup of 6.
// same_kind_target_counts counts the Mg target too, so 2 + 2 = 4 against 3. In
// vacancy_and_zero_count only Al's 2 counts, which fits a pickup of 2. The negative_pickup message
// shows the first lithium_aluminium argument is the pickup.
std::vector<RecipeCase> recipe_cases() {
    return {
        {"fewer_than_the_pool", with_recipes(magnesia(), {lithium_aluminium(3, 1, 1)}), ""},
        {"every_site_assigned", with_recipes(magnesia(2), {lithium_aluminium(8, 4, 4)}), ""},
        {"swap_only_start", with_recipes(magnesia(), {lithium_aluminium(0, 3, 1)}), ""},
        // Vacancy targets and zero counts assign nothing.
        {"vacancy_and_zero_count",
         with_recipes(magnesia(), {recipe("Mg", 2.0, 2, {{"vac", 0.0, 9}, {"Li", 1.0, 0}, {"Al", 3.0, 2}})}),
         ""},
        {"assigns_more_than_picked",
         with_recipes(magnesia(2), {lithium_aluminium(4, 1, 1),
                                    recipe("O", -2.0, 6, {{"F", -1.0, 3}, {"N", -3.0, 1}, {"Cl", -1.0, 3}})}),
         "recipe 1 (from O): its modifications assign 7 sites, more than its random_pickup of 6"},
        {"same_kind_target_counts",
         with_recipes(magnesia(), {recipe("Mg", 2.0, 3, {{"Mg", 2.0, 2}, {"Li", 1.0, 2}})}),
         "recipe 0 (from Mg): its modifications assign 4 sites, more than its random_pickup of 3"},
        {"more_than_the_pool", with_recipes(magnesia(1, 2), {fluorine_nitrogen(9, 1, 1)}),
         "recipe 0 (from O): random_pickup 9 is more than the 8 sites of its pool in the supercell"},
        // A count below zero is inert, as a count of zero.
        {"negative_count", with_recipes(magnesia(), {lithium_aluminium(4, 1, -1)}), ""},
        {"negative_count_beyond_the_pickup", with_recipes(magnesia(), {lithium_aluminium(2, 2, -5)}), ""},
        {"negative_pickup", with_recipes(magnesia(), {lithium_aluminium(-2, 0, 0)}),
         "recipe 0 (from Mg): random_pickup is negative: -2"},
    };
}

class EnumerableRecipes : public ::testing::TestWithParam<RecipeCase> {};

// An empty error branches to EXPECT_NO_THROW, so a row with no message passes only if the check
// throws nothing at all.
TEST_P(EnumerableRecipes, RefuseOnlyRecipesWithoutCandidates) {
    const RecipeCase& c = GetParam();
    if (c.error.empty()) {
        EXPECT_NO_THROW(tav::check_enumerable_recipes(c.model));
    } else {
        EXPECT_EQ(runtime_error_text([&] { tav::check_enumerable_recipes(c.model); }), c.error);
    }
}

// The name lambda turns each row's name into the test suffix, so names must stay unique and valid
// gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Table, EnumerableRecipes, ::testing::ValuesIn(recipe_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// lithium_aluminium(1, 3, 3) assigns 6 sites against a pickup of 1, which this check accepts,
// while a negative pickup is still refused with the same text as the enumerable check.
TEST(RecipeCounts, LeaveAssignmentsBeyondThePickupToTheLocalSearches) {
    EXPECT_NO_THROW(tav::check_recipe_counts(with_recipes(magnesia(), {lithium_aluminium(1, 3, 3)})));
    EXPECT_NO_THROW(tav::check_recipe_counts(with_recipes(magnesia(), {fluorine_nitrogen(2, -4, 1)})));
    EXPECT_EQ(runtime_error_text([] {
                  tav::check_recipe_counts(with_recipes(magnesia(), {fluorine_nitrogen(-1, 1, 1)}));
              }),
              "recipe 0 (from O): random_pickup is negative: -1");
}

TEST(ScorableCell, NamesTheFieldThatHasNoFiniteEnergy) {
    const tav::ReadyModel sound = with_recipes(magnesia(), {lithium_aluminium(4, 1, 1)});
    EXPECT_NO_THROW(tav::check_scorable_cell(sound));
    // Copies the sound model, applies one change and returns the message, so each expectation
    // below faults exactly one field.
    const auto error = [&](auto change) {
        tav::ReadyModel model = sound;
        change(model);
        return runtime_error_text([&] { tav::check_scorable_cell(model); });
    };
    EXPECT_EQ(error([](tav::ReadyModel& m) { m.supercell_expansion = {2, 0, 1}; }),
              "supercell_expansion must be at least 1 on every axis: [2, 0, 1]");
    // Per the expected message, giving b this value leaves a, b and c in one plane, so the cell
    // has zero volume rather than a non-finite entry.
    EXPECT_EQ(error([](tav::ReadyModel& m) { m.lattice.b = {2.0 * solve_fixtures::kMgOLattice, 0.0, 0.0}; }),
              "lattice has no volume: its rows a, b and c lie in one plane");
    EXPECT_EQ(error([](tav::ReadyModel& m) { m.lattice.c.z = kInf; }),
              "lattice.c is not finite: [0, 0, inf]");
    EXPECT_EQ(error([](tav::ReadyModel& m) { m.atoms[3].x = kNan; }), "atoms[3].x is not finite: nan");
    EXPECT_EQ(error([](tav::ReadyModel& m) { m.recipes[0].modifications[0].oxidation = -kInf; }),
              "recipes[0].modifications[0].oxidation is not finite: -inf");
}

// check_finite_energy puts the caller's context and label before the value, and it accepts the
// huge but finite -1e300, so only non-finite energies are refused.
TEST(ScorableStructure, NamesTheSite) {
    tav::Structure structure;
    structure.lattice = magnesia().lattice;
    structure.sites = {{"O", 0.5, 0.5, 0.5, -2.0}, {"Li", 0.0, 0.0, 0.0, kNan}};
    EXPECT_EQ(runtime_error_text([&] { tav::check_scorable_structure(structure); }),
              "sites[1].oxidation is not finite: nan");
    EXPECT_EQ(runtime_error_text([] { tav::check_finite_energy("call", "the energy", -kInf); }),
              "call: the energy is not finite: -inf");
    EXPECT_NO_THROW(tav::check_finite_energy("call", "the energy", -1e300));
}

}  // namespace
