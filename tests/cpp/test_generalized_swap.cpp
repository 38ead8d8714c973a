#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ewald_fixtures.h"
#include "generalized_swap.h"
#include "interrupt_throttle.h"
#include "local_search_fixtures.h"
#include "records.h"
#include "swap_cache.h"

namespace {

using ewald_fixtures::full_total;
using local_search_fixtures::cube_factor;
using local_search_fixtures::is_rock_salt_ordering;
using local_search_fixtures::recipe;

constexpr double kTolerance = 1e-9;  // eV
constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// ---------------------------------------------------------------------------
// Random draws: the engine's raw outputs and the index draw worked by hand.

TEST(GeneralizedSwapRandom, EngineGivesTheStandardSequence) {
    std::mt19937 engine;  // default seed 5489
    EXPECT_EQ(engine(), 3499211612u);
    EXPECT_EQ(engine(), 581869302u);
    EXPECT_EQ(engine(), 3890346734u);
    EXPECT_EQ(engine(), 3586334585u);
}

struct DrawCase {
    const char* name;
    std::uint64_t n;
    std::vector<std::uint64_t> draws;  // successive uniform_index results
    std::uint32_t next_output;         // the engine output that follows them
};

class UniformIndex : public ::testing::TestWithParam<DrawCase> {};

// From the outputs 3499211612, 581869302, 3890346734, 3586334585 of seed 5489:
// floor(x·n / 2^32) for a 32-bit draw, rejected while the low half of x·n is
// below (2^32 − n) mod n.
TEST_P(UniformIndex, MatchesHandWorkedDraws) {
    std::mt19937 engine(5489u);
    for (std::size_t i = 0; i < GetParam().draws.size(); ++i) {
        EXPECT_EQ(tav::uniform_index(engine, GetParam().n), GetParam().draws[i]) << i;
    }
    EXPECT_EQ(engine(), GetParam().next_output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UniformIndex,
    ::testing::Values(
        // 3499211612·10 / 2^32 = 8.15; 581869302·10 / 2^32 = 1.35; 3890346734·10 / 2^32 = 9.06.
        DrawCase{"ten", 10, {8, 1, 9}, 3586334585u}, DrawCase{"one", 1, {0, 0}, 3890346734u},
        // n = 2^31 + 1 rejects any draw whose low half is below 2^31 − 1: the
        // first output is kept (low half 3499211612), the second rejected
        // (low half 581869302), the third kept.
        DrawCase{"rejection", 2147483649u, {1749605806u, 1945173367u}, 3586334585u},
        // n = 2^32 takes x itself.
        DrawCase{"full_range", 4294967296u, {3499211612u}, 581869302u},
        // n = 2^32 + 1 draws 64 bits, first output high: the product's high
        // word is the first output (no carry from 3499211612 + 581869302).
        DrawCase{"wide", 4294967297u, {3499211612u}, 3890346734u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeneralizedSwapRandom, StartSeedWrapsIn32Bits) {
    struct Case {
        std::uint32_t seed;
        std::int32_t start;
        std::uint32_t expected;
    };
    const std::vector<Case> cases{{0, 0, 4245456706u},
                                  {0, 1, 3482126184u},
                                  {12345, 7, 3282782884u},
                                  {0xFFFFFFFFu, kInt32Max, 3579726667u},
                                  {0xDEADBEEFu, -1, 3724902680u}};
    for (const Case& c : cases) {
        EXPECT_EQ(tav::derive_start_seed(c.seed, c.start), c.expected) << c.seed << " " << c.start;
    }
}

TEST(GeneralizedSwapRandom, ShuffleAttemptLimitIsFormedIn64Bits) {
    EXPECT_EQ(tav::shuffle_attempt_limit(256, 8), 5120u);
    EXPECT_EQ(tav::shuffle_attempt_limit(1, 8), 32u);
    EXPECT_EQ(tav::shuffle_attempt_limit(0, 8), 32u);
    EXPECT_EQ(tav::shuffle_attempt_limit(107374183, 8), 2147483660u);
    EXPECT_EQ(tav::shuffle_attempt_limit(kInt32Max, 8), 42949672940u);
}

// ---------------------------------------------------------------------------
// Group resolution and charges.

// O, O, Ti expanded 2, 1, 1 with a recipe from O: the canonical sites are
// 0 F, 1 N, 2 Ti, 3 O, 4 O, 5 Ti, and the O pool is 0, 1, 3, 4.
tav::ReadyModel oxide_cell() {
    tav::ReadyModel model;
    model.lattice = {{3.1, 0, 0}, {0, 3.3, 0}, {0, 0, 3.6}};
    model.atoms = {{"O", -2.0, 0.0, 0.0, 0.0}, {"O", -2.0, 0.5, 0.5, 0.0}, {"Ti", 4.0, 0.5, 0.0, 0.5}};
    model.supercell_expansion = {2, 1, 1};
    model.output_prefix = "oxide";
    model.recipes = {recipe("O", {{"F", -1.0, 1}, {"N", -3.0, 1}})};
    return model;
}

tav::SiteGroup group(std::string name, std::string source, std::vector<std::string> allowed,
                     std::vector<std::uint64_t> indices = {}) {
    return tav::SiteGroup{std::move(name), std::move(source), std::move(allowed), std::move(indices)};
}

tav::GeneralizedSwapOptions with_groups(std::vector<tav::SiteGroup> groups) {
    tav::GeneralizedSwapOptions options;
    options.site_groups = std::move(groups);
    return options;
}

struct ResolutionCase {
    const char* name;
    std::vector<tav::SiteGroup> groups;
    std::vector<std::string> group_by_site;
};

class GroupResolution : public ::testing::TestWithParam<ResolutionCase> {};

TEST_P(GroupResolution, AssignsSitesToGroups) {
    const tav::GeneralizedSwapState state =
        tav::prepare_generalized_swap_state(oxide_cell(), with_groups(GetParam().groups));
    EXPECT_EQ(state.group_by_site, GetParam().group_by_site);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupResolution,
    ::testing::Values(
        // A lone group of a kind takes its recipe's pool (F and N included)
        // and the remaining sites of that kind; Ti sites match no group.
        ResolutionCase{"pool_of_the_source_kind",
                       {group("anion", "O", {"O", "F", "N"})},
                       {"anion", "anion", "", "anion", "anion", ""}},
        // Explicit indices first, then the pool's unassigned sites.
        ResolutionCase{"explicit_then_pool",
                       {group("anion", "O", {"O"}, {3}), group("cation", "Ti", {"Ti"})},
                       {"anion", "anion", "cation", "anion", "anion", "cation"}},
        // Two groups of one source kind, both explicit: only the listed sites.
        ResolutionCase{"duplicated_source_with_indices",
                       {group("left", "O", {"O"}, {0, 1}), group("right", "O", {"O"}, {4})},
                       {"left", "left", "", "", "right", ""}},
        // A group named after the kind that a modification placed takes the
        // sites that now carry that kind.
        ResolutionCase{"current_kind", {group("fluoride", "F", {"F"})}, {"fluoride", "", "", "", "", ""}},
        // Groups with an empty name or source kind are dropped.
        ResolutionCase{"dropped_groups",
                       {group("", "O", {"O"}), group("cation", "", {"Ti"}), group("cation", "Ti", {"Ti"})},
                       {"", "", "cation", "", "", "cation"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GroupResolution, EmptyAllowedListAllowsTheLowestSitesKind) {
    const tav::GeneralizedSwapState state = tav::prepare_generalized_swap_state(
        oxide_cell(), with_groups({group("anion", "O", {"", ""}, {4, 1})}));
    // Sites 0, 1, 3, 4 belong to the group; its lowest site (0) holds F.
    EXPECT_EQ(state.allowed_by_group.at("anion"), (std::set<std::string>{"F"}));
    const tav::GeneralizedSwapState shared = tav::prepare_generalized_swap_state(
        oxide_cell(), with_groups({group("g", "O", {"N"}, {1}), group("g", "Ti", {"Ti", ""})}));
    // Groups of one name share their allowed set.
    EXPECT_EQ(shared.allowed_by_group.at("g"), (std::set<std::string>{"N", "Ti"}));
}

struct ResolutionErrorCase {
    const char* name;
    std::vector<tav::SiteGroup> groups;
    std::string message;
};

class GroupResolutionErrors : public ::testing::TestWithParam<ResolutionErrorCase> {};

TEST_P(GroupResolutionErrors, ReportTheFirstFailedCheck) {
    try {
        tav::compute_generalized_swap_loop(oxide_cell(), with_groups(GetParam().groups));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupResolutionErrors,
    ::testing::Values(
        ResolutionErrorCase{"no_groups", {}, "compute_generalized_swap_loop: site_groups must not be empty"},
        ResolutionErrorCase{"only_dropped_groups",
                            {group("", "O", {"O"}), group("g", "", {"O"})},
                            "compute_generalized_swap_loop: site_groups must not be empty"},
        ResolutionErrorCase{"duplicate_without_indices",
                            {group("a", "O", {"O"}, {0}), group("b", "O", {"O"})},
                            "compute_generalized_swap_loop: duplicate source_kind `O` requires "
                            "explicit site_indices for all duplicated rules"},
        // The duplicate rule is checked before any index.
        ResolutionErrorCase{"duplicate_before_range",
                            {group("a", "O", {"O"}, {99}), group("b", "O", {"O"}), group("c", "Ti", {"Ti"}),
                             group("d", "Ti", {"Ti"})},
                            "compute_generalized_swap_loop: duplicate source_kind `O` requires "
                            "explicit site_indices for all duplicated rules"},
        ResolutionErrorCase{"index_out_of_range",
                            {group("anion", "O", {"O"}, {2, 6})},
                            "compute_generalized_swap_loop: site_indices out of range for "
                            "`anion`: 6 (n_sites=6)"},
        ResolutionErrorCase{"huge_index",
                            {group("anion", "O", {"O"}, {18446744073709551615u})},
                            "compute_generalized_swap_loop: site_indices out of range for "
                            "`anion`: 18446744073709551615 (n_sites=6)"},
        ResolutionErrorCase{"conflict",
                            {group("a", "O", {"O"}, {1, 3}), group("b", "Ti", {"Ti"}, {2, 3})},
                            "compute_generalized_swap_loop: conflicting site_indices assignment "
                            "for site 3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeneralizedSwapCharges, SiteChargesComeBeforeElementCharges) {
    tav::GeneralizedSwapOptions options =
        with_groups({group("anion", "O", {"O", "F", "N"}), group("cation", "Tix", {"Ti"}, {5})});
    options.element_charges = {{"F", -0.5}, {"Ti", 3.0}, {"F", -0.75}};
    options.site_charges = {
        {"Ti", "cation", 2.5}, {"O", "anion", -1.0}, {"O", "anion", -1.25}, {"F", "cation", 9.0}};
    tav::GeneralizedSwapState state = tav::prepare_generalized_swap_state(oxide_cell(), options);
    tav::assign_site_charges(state);
    // Site 2 (Ti, no group) finds no "Ti@" key and takes the element charge;
    // N has no charge and keeps the canonical one.
    const std::vector<double> expected{-0.75, -3.0, 3.0, -1.25, -1.25, 2.5};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(state.structure.sites[i].oxidation, expected[i]) << i;
    }
    EXPECT_EQ(tav::charge_for_kind_in_group(state, "F", "cation", 0.0), 9.0);
    EXPECT_EQ(tav::charge_for_kind_in_group(state, "F", "anion", 0.0), -0.75);
    EXPECT_EQ(tav::charge_for_kind_in_group(state, "Q", "anion", 4.5), 4.5);
    EXPECT_EQ(tav::make_site_charge_key("F", "anion"), "F@anion");
}

TEST(GeneralizedSwapCharges, SwappablePairsNeedGroupsDistinctKindsAndAllowedKinds) {
    const tav::GeneralizedSwapState state = tav::prepare_generalized_swap_state(
        oxide_cell(),
        with_groups({group("anion", "O", {"O", "F", "Ti"}), group("cation", "Tix", {"Ti", "F"}, {5})}));
    // 0 F, 1 N, 2 Ti (no group), 3 O, 4 O, 5 Ti.
    EXPECT_TRUE(tav::is_swappable_pair(state, 0, 3));   // F <-> O, both allowed
    EXPECT_TRUE(tav::is_swappable_pair(state, 0, 5));   // F may sit on the cation
    EXPECT_FALSE(tav::is_swappable_pair(state, 3, 5));  // O not allowed on the cation
    EXPECT_FALSE(tav::is_swappable_pair(state, 1, 3));  // N not allowed in its own group
    EXPECT_FALSE(tav::is_swappable_pair(state, 3, 4));  // same kind
    EXPECT_FALSE(tav::is_swappable_pair(state, 0, 2));  // site 2 has no group
    EXPECT_FALSE(tav::is_swappable_pair(state, 0, 0));
    EXPECT_FALSE(tav::is_swappable_pair(state, 0, 6));
    EXPECT_TRUE(tav::kind_allowed_in_group(state, "anything", "no such group"));
}

TEST(GeneralizedSwapCharges, KindsWithoutChargesExchangeAndChargesStay) {
    // One group over the O pool, no charge tables: the search exchanges kinds
    // only, so every energy is that of the canonical charges.
    tav::GeneralizedSwapOptions options = with_groups({group("anion", "O", {"O", "F", "N"})});
    options.number_starts = 3;
    const tav::GeneralizedSwapResult result = tav::compute_generalized_swap_loop(oxide_cell(), options);
    ASSERT_EQ(result.starts_evaluated, 3);
    EXPECT_EQ(result.accepted_moves, 0);
    EXPECT_TRUE(result.stopped_by_no_improvement);
    for (const tav::GeneralizedSwapStart& start : result.starts) {
        EXPECT_NEAR(start.final_energy, result.initial_energy, kTolerance);
    }

    tav::GeneralizedSwapState state = tav::prepare_generalized_swap_state(oxide_cell(), options);
    tav::assign_site_charges(state);
    const tav::GeneralizedSwapState before = state;
    std::mt19937 engine(tav::derive_start_seed(0, 1));
    tav::shuffle_start_state(state, 5, engine);
    bool moved = false;
    for (std::size_t i = 0; i < state.structure.sites.size(); ++i) {
        moved = moved || state.structure.sites[i].kind != before.structure.sites[i].kind;
        EXPECT_EQ(state.structure.sites[i].oxidation, before.structure.sites[i].oxidation) << i;
    }
    EXPECT_TRUE(moved);
}

// ---------------------------------------------------------------------------
// The search.

// Charges come from the element table, so the canonical layers are charged
// only through it.
tav::ReadyModel layered_cube() { return local_search_fixtures::layered_cube(0.0, 0.0); }

tav::GeneralizedSwapOptions cube_options(std::int32_t starts) {
    tav::GeneralizedSwapOptions options = with_groups({group("ions", "X", {"A", "B"})});
    options.element_charges = {{"A", 1.0}, {"B", -1.0}};
    options.number_starts = starts;
    options.rg_find_factor = cube_factor();
    options.seed = 20240611u;
    return options;
}

// Rebuilds each start's state with the public pieces (resolution, charges,
// shuffle from the derived seed) and checks every accepted move against two
// full Ewald sums.
void expect_moves_match_full_sums(const tav::ReadyModel& model, const tav::GeneralizedSwapOptions& options,
                                  const tav::GeneralizedSwapResult& result) {
    tav::GeneralizedSwapState base = tav::prepare_generalized_swap_state(model, options);
    tav::assign_site_charges(base);
    EXPECT_NEAR(result.initial_energy, full_total(base.structure, options.rg_find_factor), kTolerance);
    std::size_t next_move = 0;
    for (const tav::GeneralizedSwapStart& start : result.starts) {
        tav::GeneralizedSwapState state = base;
        if (start.start_index > 0) {
            std::mt19937 engine(tav::derive_start_seed(options.seed, start.start_index));
            tav::shuffle_start_state(state, options.random_shuffle_steps, engine);
        }
        double before = full_total(state.structure, options.rg_find_factor);
        EXPECT_NEAR(start.initial_energy, before, kTolerance);
        for (std::int32_t m = 0; m < start.accepted_moves; ++m, ++next_move) {
            ASSERT_LT(next_move, result.accepted.size());
            const tav::AcceptedSwapMove& move = result.accepted[next_move];
            EXPECT_EQ(move.start_index, start.start_index);
            EXPECT_EQ(move.step, m + 1);
            EXPECT_LT(move.site_a, move.site_b);
            EXPECT_EQ(move.kind_a_before, state.structure.sites[move.site_a].kind);
            EXPECT_EQ(move.kind_b_before, state.structure.sites[move.site_b].kind);
            EXPECT_EQ(move.group_a, state.group_by_site[move.site_a]);
            EXPECT_EQ(move.group_b, state.group_by_site[move.site_b]);
            // Each site takes the charge of its new kind in its own group.
            tav::Site& a = state.structure.sites[move.site_a];
            tav::Site& b = state.structure.sites[move.site_b];
            std::swap(a.kind, b.kind);
            a.oxidation = tav::charge_for_kind_in_group(state, a.kind, move.group_a, a.oxidation);
            b.oxidation = tav::charge_for_kind_in_group(state, b.kind, move.group_b, b.oxidation);
            const double after = full_total(state.structure, options.rg_find_factor);
            EXPECT_LT(move.denrg, -options.improvement_tol);
            EXPECT_NEAR(move.denrg, after - before, kTolerance);
            EXPECT_NEAR(move.energy_after, after, kTolerance);
            before = after;
        }
        EXPECT_NEAR(start.final_energy, before, kTolerance);
    }
    EXPECT_EQ(next_move, result.accepted.size());
}

TEST(GeneralizedSwap, LayeredCubeReachesRockSaltOrdering) {
    const tav::ReadyModel model = layered_cube();
    const tav::GeneralizedSwapOptions options = cube_options(6);
    const tav::GeneralizedSwapResult result = tav::compute_generalized_swap_loop(model, options);
    ASSERT_EQ(result.starts_evaluated, 6);
    EXPECT_GT(result.accepted_moves, 0);
    EXPECT_FALSE(result.stopped_by_no_improvement);
    EXPECT_NEAR(result.best_energy, local_search_fixtures::cube_rock_salt_energy(), 1e-6);
    EXPECT_TRUE(is_rock_salt_ordering(result.best_structure));
    for (const tav::Site& site : result.best_structure.sites) {
        EXPECT_EQ(site.oxidation, site.kind == "A" ? 1.0 : -1.0);
    }
    expect_moves_match_full_sums(model, options, result);

    // The log names each start that improved on the best so far.
    double best = std::numeric_limits<double>::infinity();
    std::vector<std::string> expected;
    for (const tav::GeneralizedSwapStart& start : result.starts) {
        if (start.final_energy < best) {
            best = start.final_energy;
            char energy[64];
            std::snprintf(energy, sizeof energy, "%g", start.final_energy);
            expected.push_back("[GENERALIZED_SWAP] best start=" + std::to_string(start.start_index) +
                               " energy=" + energy +
                               " accepted_moves=" + std::to_string(start.accepted_moves));
        }
    }
    EXPECT_EQ(result.log, expected);
    EXPECT_EQ(result.best_energy, best);
    EXPECT_EQ(result.group_by_site, std::vector<std::string>(8, "ions"));
}

TEST(GeneralizedSwap, ShuffledStartsFromTriclinicCellMatchFullSums) {
    // Two groups with cross-group kinds and group-dependent charges.
    tav::ReadyModel model;
    model.lattice = {{6.1, 0.0, 0.0}, {0.7, 5.3, 0.0}, {-0.4, 0.9, 5.8}};
    model.atoms = {{"X", 0.0, 0.03, 0.11, 0.07}, {"X", 0.0, 0.52, 0.08, 0.31}, {"X", 0.0, 0.27, 0.61, 0.13},
                   {"X", 0.0, 0.81, 0.47, 0.58}, {"Y", 0.0, 0.14, 0.36, 0.77}, {"Y", 0.0, 0.66, 0.83, 0.91},
                   {"Y", 0.0, 0.41, 0.29, 0.52}, {"Y", 0.0, 0.91, 0.19, 0.04}};
    model.output_prefix = "tri";
    model.recipes = {recipe("X", {{"A", 0.0, 2}}), recipe("Y", {{"B", 0.0, 2}})};
    tav::GeneralizedSwapOptions options =
        with_groups({group("gx", "X", {"X", "A", "B"}), group("gy", "Y", {"Y", "B", "A"})});
    options.element_charges = {{"A", 1.0}, {"B", -1.0}};
    options.site_charges = {{"A", "gy", 2.0}, {"B", "gx", -2.0}, {"X", "gx", 0.5}, {"Y", "gy", -0.5}};
    options.number_starts = 5;
    options.random_shuffle_steps = 7;
    options.seed = 99u;
    const tav::GeneralizedSwapResult result = tav::compute_generalized_swap_loop(model, options);
    ASSERT_EQ(result.starts_evaluated, 5);
    EXPECT_GT(result.accepted_moves, 0);
    expect_moves_match_full_sums(model, options, result);

    // Counters summed over the starts: one reciprocal build per start, none
    // after a committed update.
    tav::GeneralizedSwapState base = tav::prepare_generalized_swap_state(model, options);
    const tav::SwapEnergyCache single(base.structure, options.rg_find_factor, options.chop_level);
    EXPECT_EQ(result.cache_stats.recip_state_rebuilds, 5);
    EXPECT_EQ(result.cache_stats.real_pair_terms, 5 * single.stats().real_pair_terms);
    EXPECT_EQ(result.cache_stats.recip_kpoint_terms, 5 * single.stats().recip_kpoint_terms);
    EXPECT_EQ(result.cache_stats.real_incremental_updates, result.accepted_moves);
    EXPECT_EQ(result.cache_stats.full_evaluations, 0);
    EXPECT_TRUE(result.cache_stats.diff_cache_enabled);
}

TEST(GeneralizedSwap, SameSeedSameResultAndStartsIndependentOfEachOther) {
    const tav::ReadyModel model = layered_cube();
    tav::GeneralizedSwapOptions options = cube_options(6);
    const tav::GeneralizedSwapResult all = tav::compute_generalized_swap_loop(model, options);
    const tav::GeneralizedSwapResult again = tav::compute_generalized_swap_loop(model, options);
    ASSERT_EQ(all.accepted.size(), again.accepted.size());
    for (std::size_t i = 0; i < all.accepted.size(); ++i) {
        EXPECT_EQ(all.accepted[i].site_a, again.accepted[i].site_a);
        EXPECT_EQ(all.accepted[i].site_b, again.accepted[i].site_b);
        EXPECT_EQ(all.accepted[i].denrg, again.accepted[i].denrg);
    }
    EXPECT_EQ(all.best_energy, again.best_energy);

    // Starts split over "ranks" by offset and stride give the same starts.
    for (std::int32_t rank = 0; rank < 2; ++rank) {
        tav::GeneralizedSwapOptions part = options;
        part.start_index_offset = rank;
        part.start_index_stride = 2;
        const tav::GeneralizedSwapResult r = tav::compute_generalized_swap_loop(model, part);
        ASSERT_EQ(r.starts_evaluated, 3);
        for (std::int32_t k = 0; k < 3; ++k) {
            const tav::GeneralizedSwapStart& mine = r.starts[k];
            const tav::GeneralizedSwapStart& whole = all.starts[rank + 2 * k];
            EXPECT_EQ(mine.start_index, whole.start_index);
            EXPECT_EQ(mine.initial_energy, whole.initial_energy);
            EXPECT_EQ(mine.final_energy, whole.final_energy);
            EXPECT_EQ(mine.accepted_moves, whole.accepted_moves);
        }
    }
}

struct StartRangeCase {
    const char* name;
    std::int32_t number_starts;
    std::int32_t offset;
    std::int32_t stride;
    std::vector<std::int32_t> starts;
};

class GeneralizedSwapStarts : public ::testing::TestWithParam<StartRangeCase> {};

TEST_P(GeneralizedSwapStarts, RunTheIndicesBelowTheBound) {
    tav::GeneralizedSwapOptions options = cube_options(GetParam().number_starts);
    options.start_index_offset = GetParam().offset;
    options.start_index_stride = GetParam().stride;
    options.max_steps_per_start = 0;
    options.random_shuffle_steps = 3;
    const tav::GeneralizedSwapResult result = tav::compute_generalized_swap_loop(layered_cube(), options);
    std::vector<std::int32_t> ran;
    for (const auto& start : result.starts) ran.push_back(start.start_index);
    EXPECT_EQ(ran, GetParam().starts);
    EXPECT_EQ(result.starts_evaluated, static_cast<std::int32_t>(ran.size()));
    EXPECT_TRUE(result.stopped_by_no_improvement);
    EXPECT_TRUE(result.accepted.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralizedSwapStarts,
    ::testing::Values(
        StartRangeCase{"offset_five", 20, 5, 1, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        StartRangeCase{"strided", 20, 0, 7, {0, 7, 14}}, StartRangeCase{"clamped", -4, -3, 0, {0}},
        // The step past the largest start index ends the loop instead of wrapping.
        StartRangeCase{"near_the_top", kInt32Max, kInt32Max - 1, kInt32Max, {kInt32Max - 1}},
        StartRangeCase{"last_index", kInt32Max, kInt32Max - 2, 1, {kInt32Max - 2, kInt32Max - 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeneralizedSwap, NoStartFinishedKeepsTheChargedBaseState) {
    tav::GeneralizedSwapOptions options = cube_options(20);
    options.start_index_offset = 20;
    const tav::GeneralizedSwapResult result = tav::compute_generalized_swap_loop(layered_cube(), options);
    EXPECT_EQ(result.starts_evaluated, 0);
    EXPECT_TRUE(std::isinf(result.best_energy) && result.best_energy > 0);
    EXPECT_TRUE(result.stopped_by_no_improvement);
    EXPECT_TRUE(result.starts.empty() && result.log.empty());
    ASSERT_EQ(result.best_structure.sites.size(), 8u);
    EXPECT_EQ(result.best_structure.sites[0].oxidation, 1.0);
    EXPECT_EQ(result.best_structure.sites[7].oxidation, -1.0);
    EXPECT_NEAR(result.initial_energy, full_total(result.best_structure, cube_factor()), kTolerance);
}

TEST(GeneralizedSwap, StartZeroIsAnUnshuffledLocalSearch) {
    // With one start the seed does not matter.
    tav::GeneralizedSwapOptions options = cube_options(1);
    const tav::GeneralizedSwapResult a = tav::compute_generalized_swap_loop(layered_cube(), options);
    options.seed = 7u;
    options.random_shuffle_steps = 1000;
    const tav::GeneralizedSwapResult b = tav::compute_generalized_swap_loop(layered_cube(), options);
    ASSERT_EQ(a.starts.size(), 1u);
    EXPECT_NEAR(a.starts[0].initial_energy, a.initial_energy, kTolerance);
    EXPECT_EQ(a.best_energy, b.best_energy);
    EXPECT_EQ(a.accepted.size(), b.accepted.size());
}

TEST(GeneralizedSwap, CancelCheckStopsTheRun) {
    for (int stop_at : {1, 2, 4}) {
        int calls = 0;
        tav::GeneralizedSwapOptions options = cube_options(3);
        options.cancel_check = [&calls, stop_at] { return ++calls == stop_at; };
        try {
            tav::compute_generalized_swap_loop(layered_cube(), options);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "generalized swap loop cancelled");
        }
        EXPECT_EQ(calls, stop_at);
    }
}

// The cancel check is the one call out of the loop: sleeping in it moves the
// clock past the budget at a chosen point.
struct BudgetCase {
    const char* name;
    int sleep_at_call;  // 1: before start 0; 2: before the scan of start 0's first step
    std::vector<std::string> log_head;
};

class GeneralizedSwapBudget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(GeneralizedSwapBudget, EndsWhereTheBudgetRanOut) {
    // A run counts when the chosen call came within the budget of the loop's
    // start: the budget was not spent before it, and no throttled ask (due
    // only after the throttle's interval) came before it to shift the
    // numbering. A stall that spends the budget earlier makes a run that
    // does not count, and the next one is tried.
    constexpr double kBudgetSec = 0.05;
    static_assert(kBudgetSec < tav::kInterruptCheckSeconds);
    const auto budget = std::chrono::duration<double>(kBudgetSec);
    tav::GeneralizedSwapOptions options = cube_options(4);
    options.time_budget_sec = kBudgetSec;
    const int sleep_at = GetParam().sleep_at_call;
    tav::GeneralizedSwapResult result;
    bool on_time = false;
    for (int attempt = 0; attempt < 20 && !on_time; ++attempt) {
        int calls = 0;
        const auto called = std::chrono::steady_clock::now();
        options.cancel_check = [&] {
            if (++calls == sleep_at) {
                on_time = std::chrono::steady_clock::now() - called < budget;
                // The loop's clock started before this call: twice the
                // budget later it is spent whatever the machine's pace.
                std::this_thread::sleep_for(2 * budget);
            }
            return false;
        };
        result = tav::compute_generalized_swap_loop(layered_cube(), options);
    }
    ASSERT_TRUE(on_time) << "every run stalled past the budget before call " << sleep_at;
    ASSERT_EQ(result.starts_evaluated, 1);
    EXPECT_EQ(result.starts[0].accepted_moves, 0);
    EXPECT_NEAR(result.best_energy, result.initial_energy, kTolerance);
    ASSERT_EQ(result.log.size(), GetParam().log_head.size() + 2);
    for (std::size_t i = 0; i < GetParam().log_head.size(); ++i) {
        EXPECT_EQ(result.log[i], GetParam().log_head[i]);
    }
    EXPECT_EQ(result.log[result.log.size() - 2].rfind("[GENERALIZED_SWAP] best start=0 energy=", 0), 0u);
    EXPECT_EQ(result.log.back(), "[GENERALIZED_SWAP] time budget exhausted before next start");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GeneralizedSwapBudget,
    ::testing::Values(
        BudgetCase{"before_first_step", 1, {"[GENERALIZED_SWAP] time budget exhausted during local search"}},
        // Inside the scan no pair has been found yet: the steps end silently.
        BudgetCase{"inside_the_scan", 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GeneralizedSwap, ExhaustedBudgetBeforeAnyStart) {
    tav::GeneralizedSwapOptions options = cube_options(4);
    options.time_budget_sec = 1e-9;
    const tav::GeneralizedSwapResult result = tav::compute_generalized_swap_loop(layered_cube(), options);
    EXPECT_EQ(result.starts_evaluated, 0);
    EXPECT_EQ(result.log,
              std::vector<std::string>{"[GENERALIZED_SWAP] time budget exhausted before next start"});
    EXPECT_TRUE(std::isinf(result.best_energy));
}

}  // namespace
