/*
 * Tests that turn a small oxide cell, with recipes that replace its O sites, into concrete site
 * lists through build_canonical_expansion, build_canonical_structure and build_candidate_model.
 * oxide_cell builds two cells of O, O, Ti and attaches the recipes, and every result is checked
 * site by site for kind and charge. The canonical tests check that a recipe's modifications fill
 * its pool of source sites in supercell order. The candidate tests first run analyze_search_space
 * and then pass its result, with or without chosen window slots, to build_candidate_model.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "candidates.h"
#include "canonical_models.h"
#include "search_space.h"

namespace {

// Primitive cell O, O, Ti; expansion 2, 1, 1 gives sites
// 0 O, 1 O, 2 Ti (cell 0) and 3 O, 4 O, 5 Ti (cell 1).
tav::ReadyModel oxide_cell(std::vector<tav::ReadyRecipe> recipes) {
    tav::ReadyModel model;
    model.lattice = {{2, 0, 0}, {0, 3, 0}, {0, 0, 4}};
    model.atoms = {{"O", -2.0, 0.0, 0.0, 0.0}, {"O", -2.0, 0.5, 0.5, 0.0}, {"Ti", 4.0, 0.5, 0.0, 0.5}};
    // The 2, 1, 1 expansion doubles only along a: the supercell's a.x becomes 4.0, and the first O
    // of cell 1 lands at fractional x 0.0 / 2 + 0.5 = 0.5.
    model.supercell_expansion = {2, 1, 1};
    // These three values pass through unchanged into candidate models, as the CandidateModel tests
    // check.
    model.rg_find_factor = 3;
    model.chop_level = 6.5;
    model.output_prefix = "run";
    model.recipes = std::move(recipes);
    return model;
}

// The recipe charge of -1.5 differs from the atoms' -2.0, so the tests can tell picked sites that
// stay O apart from sites the recipe never touched.
tav::ReadyRecipe oxygen_recipe(std::int32_t pickup, std::vector<tav::RecipeModification> mods) {
    tav::ReadyRecipe recipe;
    recipe.from_kind = "O";
    recipe.oxidation = -1.5;
    recipe.random_pickup = pickup;
    recipe.modifications = std::move(mods);
    return recipe;
}

// F and N each replace one site, and a pickup of 4 covers all four O sites of the supercell.
tav::ReadyRecipe fluorine_nitrogen() { return oxygen_recipe(4, {{"F", -1.0, 1}, {"N", -3.0, 1}}); }

struct Expected {
    std::string kind;
    double oxidation;
};

// ASSERT_EQ on the sizes stops the check before mismatched vectors are indexed, and the streamed
// index names the failing site; charges are compared exactly.
void expect_sites(const std::vector<tav::Site>& sites, const std::vector<Expected>& expected) {
    ASSERT_EQ(sites.size(), expected.size());
    for (std::size_t s = 0; s < sites.size(); ++s) {
        EXPECT_EQ(sites[s].kind, expected[s].kind) << s;
        EXPECT_EQ(sites[s].oxidation, expected[s].oxidation) << s;
    }
}

void expect_atoms(const std::vector<tav::ReadyAtom>& atoms, const std::vector<Expected>& expected) {
    ASSERT_EQ(atoms.size(), expected.size());
    for (std::size_t s = 0; s < atoms.size(); ++s) {
        EXPECT_EQ(atoms[s].kind, expected[s].kind) << s;
        EXPECT_EQ(atoms[s].oxidation, expected[s].oxidation) << s;
    }
}

TEST(CanonicalExpansion, ModificationsTakeTheFirstPoolSites) {
    const auto model = oxide_cell({fluorine_nitrogen()});
    const auto expansion = tav::build_canonical_expansion(model);
    // The title is the model's output_prefix followed by "::canonical".
    EXPECT_EQ(expansion.structure.title, "run::canonical");
    EXPECT_TRUE(expansion.structure.fractional_coordinates);
    EXPECT_EQ(expansion.structure.lattice.a.x, 4.0);
    EXPECT_EQ(expansion.structure.lattice.b.y, 3.0);
    ASSERT_EQ(expansion.recipe_site_indices.size(), 1u);
    // The pool lists the O sites in supercell order: both O of cell 0, then both O of cell 1.
    EXPECT_EQ(expansion.recipe_site_indices[0], (std::vector<std::uint64_t>{0, 1, 3, 4}));
    // Pool sites the modifications do not reach keep their own charge.
    expect_sites(expansion.structure.sites,
                 {{"F", -1.0}, {"N", -3.0}, {"Ti", 4.0}, {"O", -2.0}, {"O", -2.0}, {"Ti", 4.0}});
    EXPECT_EQ(expansion.structure.sites[3].x, 0.5);
    // build_canonical_structure must give the same title and sites as the expansion's structure.
    const auto structure = tav::build_canonical_structure(model);
    EXPECT_EQ(structure.title, expansion.structure.title);
    expect_sites(structure.sites,
                 {{"F", -1.0}, {"N", -3.0}, {"Ti", 4.0}, {"O", -2.0}, {"O", -2.0}, {"Ti", 4.0}});
}

TEST(CanonicalExpansion, AbsentSourceVacancyAndShortPool) {
    const std::vector<Expected> plain = {{"O", -2.0}, {"O", -2.0}, {"Ti", 4.0},
                                         {"O", -2.0}, {"O", -2.0}, {"Ti", 4.0}};
    auto absent = fluorine_nitrogen();
    absent.from_kind = "Cl";
    // With no Cl in the cell the pool is empty and every site keeps its kind and charge.
    const auto none = tav::build_canonical_expansion(oxide_cell({absent}));
    EXPECT_TRUE(none.recipe_site_indices[0].empty());
    expect_sites(none.structure.sites, plain);

    // Vacancy modifications leave the canonical structure unchanged, so the O sites stay O at
    // -2.0.
    const auto vacancy = tav::build_canonical_expansion(oxide_cell({oxygen_recipe(3, {{"vac", 0.0, 2}})}));
    expect_sites(vacancy.structure.sites, plain);

    // 3 sites asked of F, then 5 of N: only four pool sites exist.
    const auto greedy = tav::build_canonical_expansion(
        oxide_cell({oxygen_recipe(4, {{"F", -1.0, 3}, {"Z", 9.0, 0}, {"N", -3.0, 5}})}));
    // F fills pool sites 0, 1 and 3, Z with a count of 0 takes none, and N gets only site 4, the
    // one that is left.
    expect_sites(greedy.structure.sites,
                 {{"F", -1.0}, {"F", -1.0}, {"Ti", 4.0}, {"F", -1.0}, {"N", -3.0}, {"Ti", 4.0}});
}

TEST(CanonicalExpansion, SecondRecipeOfTheSameKindStartsAgain) {
    const auto model = oxide_cell({fluorine_nitrogen(), oxygen_recipe(2, {{"S", -2.5, 1}})});
    const auto expansion = tav::build_canonical_expansion(model);
    // A second recipe on O gets the same pool and starts again at site 0, so S overwrites the F
    // there while the N at site 1 stays.
    EXPECT_EQ(expansion.recipe_site_indices[1], expansion.recipe_site_indices[0]);
    expect_sites(expansion.structure.sites,
                 {{"S", -2.5}, {"N", -3.0}, {"Ti", 4.0}, {"O", -2.0}, {"O", -2.0}, {"Ti", 4.0}});
}

TEST(CandidateModel, FirstCandidateOfTheOxideCell) {
    const auto model = oxide_cell({fluorine_nitrogen()});
    const auto space = tav::analyze_search_space(model);
    // The first candidate puts the unchanged labels first, so F and N land on pool sites 3 and 4.
    ASSERT_EQ(space.entries[0].first_candidate_labels, (std::vector<std::string>{"O", "O", "F", "N"}));
    // Empty slots take every recipe's first candidate from the search space.
    for (const auto& slots :
         {std::vector<tav::CandidateWindowEntry>{}, std::vector<tav::CandidateWindowEntry>(1)}) {
        const auto candidate = tav::build_candidate_model(model, space, slots);
        // Picked sites that keep the source kind get the recipe's charge.
        expect_atoms(candidate.atoms,
                     {{"O", -1.5}, {"O", -1.5}, {"Ti", 4.0}, {"F", -1.0}, {"N", -3.0}, {"Ti", 4.0}});
        // The atoms already form the whole supercell, so the expansion falls back to 1, 1, 1 and
        // the recipes are dropped.
        EXPECT_EQ(candidate.supercell_expansion, (std::array<std::int32_t, 3>{1, 1, 1}));
        EXPECT_EQ(candidate.lattice.a.x, 4.0);
        EXPECT_EQ(candidate.rg_find_factor, 3);
        EXPECT_EQ(candidate.chop_level, 6.5);
        EXPECT_EQ(candidate.output_prefix, "run");
        EXPECT_TRUE(candidate.recipes.empty());
        // Atom 4 is the second O of cell 1: x = 0.5 / 2 + 0.5 = 0.75, while y stays 0.5 because b
        // is not expanded.
        EXPECT_EQ(candidate.atoms[4].x, 0.75);
        EXPECT_EQ(candidate.atoms[4].y, 0.5);
        // The kinds appear in site order: O from sites 0 and 1, Ti at 2, F at 3 and N at 4, which
        // gives two O, two Ti, one F and one N.
        ASSERT_EQ(candidate.poscar_species_counts.size(), 4u);
        const std::vector<std::pair<std::string, std::int32_t>> counts = {
            {"O", 2}, {"Ti", 2}, {"F", 1}, {"N", 1}};
        for (std::size_t i = 0; i < counts.size(); ++i) {
            EXPECT_EQ(candidate.poscar_species_counts[i].kind, counts[i].first);
            EXPECT_EQ(candidate.poscar_species_counts[i].count, counts[i].second);
        }
    }
}

TEST(CandidateModel, ChosenSlotLabelsMapToPoolPositions) {
    const auto model = oxide_cell({fluorine_nitrogen()});
    const auto space = tav::analyze_search_space(model);
    tav::CandidateWindowEntry slot;
    slot.candidate_index = 12;
    slot.candidate_indices = tav::decode_candidate_assignment(model.recipes[0], 12);
    slot.candidate_labels = tav::decode_candidate_labels(model.recipes[0], 12);  // N F O O
    const auto candidate = tav::build_candidate_model(model, space, {slot});
    // Labels N, F, O, O go to pool positions 0, 1, 3 and 4 in that order, and the O labels take
    // the recipe charge of -1.5.
    expect_atoms(candidate.atoms,
                 {{"N", -3.0}, {"F", -1.0}, {"Ti", 4.0}, {"O", -1.5}, {"O", -1.5}, {"Ti", 4.0}});
    // Kinds listed in order of first appearance, unlike the primitive cell.
    EXPECT_EQ(candidate.poscar_species_counts[0].kind, "N");
    // Ti comes third because N and F appear before it, at sites 0 and 1.
    EXPECT_EQ(candidate.poscar_species_counts[2].kind, "Ti");
}

TEST(CandidateModel, VacancySitesKeepTheSourceKindWithTheRecipeCharge) {
    const auto model = oxide_cell({oxygen_recipe(3, {{"vac", 0.0, 2}})});
    const auto space = tav::analyze_search_space(model);
    EXPECT_EQ(space.entries[0].jobsize_u64, 1u);
    EXPECT_EQ(space.entries[0].unchanged_count, 3);
    const auto candidate = tav::build_candidate_model(model, space, {});
    // Pool sites 0, 1 and 3 are picked and stay O at the recipe charge of -1.5, while site 4 keeps
    // -2.0.
    expect_atoms(candidate.atoms,
                 {{"O", -1.5}, {"O", -1.5}, {"Ti", 4.0}, {"O", -1.5}, {"O", -2.0}, {"Ti", 4.0}});
}

TEST(CandidateModel, LaterModificationOfTheSameKindSetsItsChargeAndUnknownLabelsGetZero) {
    auto recipe = oxygen_recipe(3, {{"F", -1.0, 1}, {"F", -0.5, 1}});
    const auto model = oxide_cell({recipe});
    const auto space = tav::analyze_search_space(model);
    tav::CandidateWindowEntry slot;
    slot.candidate_labels = {"F", "Q", "O", "F", "F", "F"};  // more labels than pool sites
    const auto candidate = tav::build_candidate_model(model, space, {slot});
    // Labels F, Q, O and F map onto pool sites 0, 1, 3 and 4, and the extra labels are ignored; F
    // takes -0.5 from the later F modification, and the unknown Q gets 0.0.
    expect_atoms(candidate.atoms,
                 {{"F", -0.5}, {"Q", 0.0}, {"Ti", 4.0}, {"O", -1.5}, {"F", -0.5}, {"Ti", 4.0}});

    auto absent = fluorine_nitrogen();
    absent.from_kind = "Cl";
    const auto untouched =
        tav::build_candidate_model(oxide_cell({absent}), tav::analyze_search_space(oxide_cell({absent})), {});
    // With no source sites, even the candidate model leaves every O at -2.0 rather than the
    // recipe's -1.5.
    expect_atoms(untouched.atoms,
                 {{"O", -2.0}, {"O", -2.0}, {"Ti", 4.0}, {"O", -2.0}, {"O", -2.0}, {"Ti", 4.0}});
}

}  // namespace
