#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "canonical_models.h"
#include "ewald_fixtures.h"
#include "local_search_fixtures.h"
#include "records.h"
#include "runtime_error_text.h"
#include "swap_cache.h"
#include "swap_loop.h"

namespace {

using ewald_fixtures::full_total;
using local_search_fixtures::cube_factor;
using local_search_fixtures::cube_rock_salt_energy;
using local_search_fixtures::is_rock_salt_ordering;
using local_search_fixtures::recipe;

constexpr double kTolerance = 1e-9;  // eV

std::string g(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

tav::RecipeModification modification(const std::string& to, double oxidation, std::int32_t count) {
    return tav::RecipeModification{to, oxidation, count};
}

// Cations on the x = 0 layer, anions on x = 1.
tav::ReadyModel layered_cube() { return local_search_fixtures::layered_cube(1.0, -1.0); }

// Sites at irregular positions in a triclinic cell, so that no two exchanges
// share an energy change: pool X (six sites) and pool Y (four sites).
tav::ReadyModel irregular_two_pools() {
    tav::ReadyModel model;
    model.lattice = {{6.1, 0.0, 0.0}, {0.7, 5.3, 0.0}, {-0.4, 0.9, 5.8}};
    const std::vector<std::array<double, 3>> x_sites{{0.03, 0.11, 0.07}, {0.52, 0.08, 0.31},
                                                     {0.27, 0.61, 0.13}, {0.81, 0.47, 0.58},
                                                     {0.14, 0.36, 0.77}, {0.66, 0.83, 0.91}};
    const std::vector<std::array<double, 3>> y_sites{
        {0.41, 0.29, 0.52}, {0.91, 0.19, 0.04}, {0.33, 0.92, 0.44}, {0.72, 0.64, 0.26}};
    for (const auto& p : x_sites) model.atoms.push_back({"X", 0.0, p[0], p[1], p[2]});
    for (const auto& p : y_sites) model.atoms.push_back({"Y", 0.0, p[0], p[1], p[2]});
    model.output_prefix = "irregular";
    model.recipes = {
        recipe("X", {modification("A", 1.0, 2), modification("B", -1.0, 2)}),
        recipe("Y", {modification("C", 2.0, 1), modification("D", -2.0, 1)}),
    };
    return model;
}

tav::Structure exchanged(tav::Structure s, std::uint64_t a, std::uint64_t b) {
    std::swap(s.sites[a].kind, s.sites[b].kind);
    std::swap(s.sites[a].oxidation, s.sites[b].oxidation);
    return s;
}

tav::SwapLoopOptions with_mode(std::int32_t mode, std::int32_t factor = 1) {
    tav::SwapLoopOptions options;
    options.mode = mode;
    options.rg_find_factor = factor;
    return options;
}

// The structure after each committed exchange, replayed from the canonical
// one: every recorded energy change must equal the difference of two full
// Ewald sums.
void expect_swaps_match_full_sums(const tav::ReadyModel& model, const tav::SwapLoopResult& result,
                                  std::int32_t factor) {
    tav::Structure s = tav::build_canonical_structure(model);
    double before = full_total(s, factor);
    EXPECT_NEAR(before, result.initial_total_energy, kTolerance);
    for (const tav::CommittedSwap& swap : result.committed_swaps) {
        EXPECT_EQ(s.sites[swap.site_a_supercell_index].kind, swap.kind_a_before);
        EXPECT_EQ(s.sites[swap.site_b_supercell_index].kind, swap.kind_b_before);
        EXPECT_LT(swap.site_a_supercell_index, swap.site_b_supercell_index);
        s = exchanged(s, swap.site_a_supercell_index, swap.site_b_supercell_index);
        const double after = full_total(s, factor);
        EXPECT_LT(swap.denrg, 0.0);
        EXPECT_NEAR(swap.denrg, after - before, kTolerance);
        EXPECT_NEAR(swap.energy_after, after, kTolerance);
        before = after;
    }
    for (std::size_t i = 0; i < s.sites.size(); ++i) {
        EXPECT_EQ(s.sites[i].kind, result.final_structure.sites[i].kind) << i;
        EXPECT_EQ(s.sites[i].oxidation, result.final_structure.sites[i].oxidation) << i;
    }
    EXPECT_NEAR(result.final_total_energy, before, kTolerance);
}

std::int32_t pool_index_of(const std::vector<std::uint64_t>& pool, std::uint64_t site) {
    for (std::size_t i = 0; i < pool.size(); ++i) {
        if (pool[i] == site) return static_cast<std::int32_t>(i);
    }
    return -1;
}

// At a stop without improvement no exchange of two kinds within a pool
// lowers the full Ewald sum.
void expect_local_minimum(const tav::ReadyModel& model, const tav::SwapLoopResult& result,
                          std::int32_t factor) {
    const tav::CanonicalExpansion canonical = tav::build_canonical_expansion(model);
    const tav::Structure& s = result.final_structure;
    const double base = full_total(s, factor);
    for (const auto& pool : canonical.recipe_site_indices) {
        for (std::size_t i = 0; i < pool.size(); ++i) {
            for (std::size_t j = i + 1; j < pool.size(); ++j) {
                if (s.sites[pool[i]].kind == s.sites[pool[j]].kind) continue;
                EXPECT_GT(full_total(exchanged(s, pool[i], pool[j]), factor) - base, -kTolerance)
                    << pool[i] << "," << pool[j];
            }
        }
    }
}

TEST(SwapLoop, BestImprovementTakesTheLayeredCubeToRockSalt) {
    const tav::ReadyModel model = layered_cube();
    const tav::SwapLoopResult result = tav::compute_swap_loop(model, with_mode(1, cube_factor()));
    ASSERT_TRUE(result.stopped_by_no_improvement);
    EXPECT_NEAR(result.final_total_energy, cube_rock_salt_energy(), 1e-6);
    EXPECT_TRUE(is_rock_salt_ordering(result.final_structure));
    expect_swaps_match_full_sums(model, result, cube_factor());
}

TEST(SwapLoop, EitherModeStopsAtALocalMinimum) {
    for (const auto& model : {layered_cube(), irregular_two_pools()}) {
        for (std::int32_t mode : {1, 2}) {
            const tav::SwapLoopResult result = tav::compute_swap_loop(model, with_mode(mode, cube_factor()));
            ASSERT_TRUE(result.stopped_by_no_improvement) << mode;
            ASSERT_FALSE(result.committed_swaps.empty()) << mode;
            expect_local_minimum(model, result, cube_factor());
            expect_swaps_match_full_sums(model, result, cube_factor());
        }
    }
}

// Sites related by the cube's symmetry give exchanges whose computed change
// is rounding noise; taking such noise as an improvement made first
// improvement swap one pair back and forth without end.
TEST(SwapLoop, RoundingNoiseIsNoImprovement) {
    tav::ReadyModel model = local_search_fixtures::layered_cube(2.0, -1.0);
    model.recipes = {recipe("X", {modification("A", 2.0, 2), modification("B", -1.0, 4)})};
    for (std::int32_t mode : {1, 2}) {
        tav::SwapLoopOptions options = with_mode(mode);
        options.max_swap = 0;
        options.cancel_check = [rounds = 0]() mutable { return ++rounds > 100000; };
        const tav::SwapLoopResult result = tav::compute_swap_loop(model, options);
        EXPECT_TRUE(result.stopped_by_no_improvement) << mode;
        EXPECT_LT(result.swap_count, 10) << mode;
        for (const tav::CommittedSwap& s : result.committed_swaps) EXPECT_LT(s.denrg, -1e-6);
        expect_local_minimum(model, result, 1);
    }
}

// The loop's rule taken plainly: an exchange improves when its change is
// below 0, scanned pool by pool in the same pair order and mode. The
// committed pairs in order and the full Ewald energy at the end, or nothing
// when it has not ended within `rounds` rounds.
struct PlainOutcome {
    bool ended = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> swaps;
    double final_energy = 0.0;
    double smallest_relative_step = 1.0;  // min |d| / max(|E|, 1) over the commits
};

PlainOutcome plain_rule(tav::Structure s, const std::vector<std::vector<std::uint64_t>>& pools,
                        std::int32_t mode, std::int32_t factor, std::int32_t rounds) {
    tav::SwapEnergyCache cache(s, factor, 8.0);
    double energy = cache.total_energy(s);
    PlainOutcome out;
    for (std::int32_t round = 0; round < rounds && !out.ended; ++round) {
        out.ended = true;
        for (const std::vector<std::uint64_t>& pool : pools) {
            bool found = false;
            std::uint64_t best_a = 0, best_b = 0;
            double best = 0.0;
            for (std::size_t i = 0; i < pool.size() && !(found && mode == 2); ++i) {
                for (std::size_t j = i + 1; j < pool.size() && !(found && mode == 2); ++j) {
                    const std::uint64_t a = pool[i], b = pool[j];
                    if (s.sites[a].kind == s.sites[b].kind) continue;
                    const double d = (cache.swap_point_delta(s, a, b) + cache.swap_real_delta(s, a, b)) +
                                     cache.swap_recip_delta(s, a, b);
                    if (d < 0.0 && (!found || d < best)) {
                        found = true;
                        best = d;
                        best_a = a;
                        best_b = b;
                    }
                }
            }
            if (!found) continue;
            out.ended = false;
            out.smallest_relative_step =
                std::min(out.smallest_relative_step, -best / std::max(std::fabs(energy), 1.0));
            cache.apply_swap(s, best_a, best_b);
            s = exchanged(s, best_a, best_b);
            out.swaps.emplace_back(best_a, best_b);
            energy += best;
        }
    }
    if (out.ended) out.final_energy = full_total(s, factor);
    return out;
}

// Half-and-half +1/-1 ions on a 4 x 2 x 2 simple-cubic cell (rock salt is
// its lowest arrangement); every site is in the pool.
tav::ReadyModel simple_cubic_pm1() {
    tav::ReadyModel model;
    model.lattice = {{8.0, 0.0, 0.0}, {0.0, 4.0, 0.0}, {0.0, 0.0, 4.0}};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 2; ++j) {
            for (int k = 0; k < 2; ++k) model.atoms.push_back({"X", 0.0, i / 4.0, j / 2.0, k / 2.0});
        }
    }
    model.output_prefix = "random";
    model.recipes = {recipe("X", {modification("A", 1.0, 8), modification("B", -1.0, 8)})};
    return model;
}

// A 2 x 2 x 1 supercell of conventional rock salt (a = 5.64 Å): 16 fixed O2-
// anions and 16 cation sites shared by eight A3+ and eight B+. The cell's
// symmetry makes many exchanges neutral, and at factor 2 the truncated sums
// tell them apart by changes of a few 1e-12 to a few 1e-10 eV.
tav::ReadyModel rock_salt_two_cations() {
    tav::ReadyModel model = ewald_fixtures::rock_salt(5.64);
    for (tav::ReadyAtom& atom : model.atoms) {
        if (atom.kind == "Cl") {
            atom.kind = "O";
            atom.oxidation = -2.0;
        } else {
            atom.kind = "M";
            atom.oxidation = 2.0;
        }
    }
    model.supercell_expansion = {2, 2, 1};
    model.output_prefix = "rock_salt_two_cations";
    model.recipes = {recipe("M", {modification("A", 3.0, 8), modification("B", 1.0, 8)})};
    return model;
}

struct RandomStartCase {
    const char* name;
    tav::ReadyModel (*model)();
    std::int32_t mode;
    std::int32_t factor;
    int starts;
};

class SwapLoopRandomStarts : public ::testing::TestWithParam<RandomStartCase> {};

// Random starts (each pool's occupants shuffled by std::mt19937 seeded with
// the start's number). Wherever the plain rule ends, the loop must end with
// the same exchanges and, bit for bit, the same final energy: its noise guard
// may refuse only changes that are rounding noise.
//
// The rule used before, "below -1e-12 x max(|E|, 1 eV)", gets 33 of the 90
// compared mode-2 rock-salt starts wrong (final energies up to 7.91 eV
// apart; the real changes it refuses reach 1.6e-10 eV); on the other rows it
// agrees with the plain rule.
//
// A start on which the plain rule commits a change below one epsilon of |E|
// is left out: such changes are the noise of exchanges that the symmetry
// makes neutral (at most 0.1 epsilon on the rock-salt starts, while the
// smallest real change there is 20 epsilon), which the loop refuses on
// purpose; 10 of the 100 mode-2 starts take one.
TEST_P(SwapLoopRandomStarts, EndAsThePlainRuleWherePlainEnds) {
    const RandomStartCase& c = GetParam();
    const tav::ReadyModel model = c.model();
    const tav::CanonicalExpansion canonical = tav::build_canonical_expansion(model);
    int compared = 0;
    for (int start = 0; start < c.starts; ++start) {
        tav::Structure s = canonical.structure;
        // Fisher-Yates on the raw engine output, so the starts do not depend
        // on the standard library's distributions.
        std::mt19937 engine(static_cast<std::mt19937::result_type>(start));
        for (const std::vector<std::uint64_t>& pool : canonical.recipe_site_indices) {
            for (std::size_t i = pool.size() - 1; i > 0; --i) {
                const std::size_t j = engine() % (i + 1);
                std::swap(s.sites[pool[i]].kind, s.sites[pool[j]].kind);
                std::swap(s.sites[pool[i]].oxidation, s.sites[pool[j]].oxidation);
            }
        }
        const PlainOutcome plain = plain_rule(s, canonical.recipe_site_indices, c.mode, c.factor, 200);
        if (!plain.ended) continue;
        if (plain.smallest_relative_step < std::numeric_limits<double>::epsilon()) continue;
        ++compared;
        tav::SwapLoopOptions options = with_mode(c.mode, c.factor);
        options.max_swap = 0;
        options.starting_sites = s.sites;
        const tav::SwapLoopResult result = tav::compute_swap_loop(model, options);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> swaps;
        for (const tav::CommittedSwap& committed : result.committed_swaps) {
            swaps.emplace_back(committed.site_a_supercell_index, committed.site_b_supercell_index);
        }
        EXPECT_EQ(swaps, plain.swaps) << "start " << start;
        EXPECT_EQ(result.final_total_energy, plain.final_energy) << "start " << start;
    }
    EXPECT_GE(compared, c.starts * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, SwapLoopRandomStarts,
    ::testing::Values(RandomStartCase{"simple_cubic_best", simple_cubic_pm1, 1, 1, 400},
                      RandomStartCase{"rock_salt_best", rock_salt_two_cations, 1, 2, 100},
                      RandomStartCase{"rock_salt_first", rock_salt_two_cations, 2, 2, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SwapLoop, LogOfACompletedRun) {
    const tav::ReadyModel model = irregular_two_pools();
    tav::SwapLoopOptions options;
    options.rg_find_factor = 2;
    options.chop_level = 7.5;
    const tav::SwapLoopResult result = tav::compute_swap_loop(model, options);
    ASSERT_FALSE(result.committed_swaps.empty());

    std::vector<std::string> expected{"[SWAP] mode=1 max_swap=100 initial_total_e=" +
                                      g(result.initial_total_energy)};
    double running = result.initial_total_energy;
    for (const tav::CommittedSwap& s : result.committed_swaps) {
        expected.push_back("[SWAP] round=" + std::to_string(s.round) +
                           " recipe_index=" + std::to_string(s.recipe_index) + " sites=(" +
                           std::to_string(s.site_a_supercell_index) + "," +
                           std::to_string(s.site_b_supercell_index) + ") " + s.kind_a_before + "<->" +
                           s.kind_b_before + " denrg=" + g(s.denrg) + " e_after=" + g(s.energy_after));
        EXPECT_EQ(s.energy_after, running + s.denrg);
        running = s.energy_after;
    }
    expected.push_back("[SWAP] no improving swap in this round; stopping");
    expected.push_back("[SWAP] verify rg=2 chop=7.5 incremental=" + g(running) + " full_ewald=" +
                       g(result.final_total_energy) + " drift=" + g(running - result.final_total_energy));
    const tav::CacheStats& c = result.cache_stats;
    expected.push_back("[SWAP] cache diff_enabled=true full_evaluations=0 diff_evaluations=" +
                       std::to_string(c.diff_evaluations) +
                       " real_incremental_updates=" + std::to_string(c.real_incremental_updates) +
                       " point_incremental_updates=" + std::to_string(c.point_incremental_updates) +
                       " recip_incremental_updates=" + std::to_string(c.recip_incremental_updates) +
                       " real_cache_evals=1 point_cache_evals=1 recip_cache_evals=1");
    EXPECT_EQ(result.log, expected);

    EXPECT_EQ(result.final_structure.title, "irregular::canonical");
    EXPECT_TRUE(result.final_structure.fractional_coordinates);
    EXPECT_NEAR(running, result.final_total_energy, 1e-8);
    EXPECT_EQ(result.de_min_swap, result.final_total_energy - result.initial_total_energy);
    EXPECT_EQ(result.final_total_energy,
              full_total(result.final_structure, options.rg_find_factor, options.chop_level));
    expect_swaps_match_full_sums(model, result, 2);
}

TEST(SwapLoop, CacheCountersOfARun) {
    // Exchanges within a pool keep its kinds, so each round of mode 1 visits
    // the same pairs of distinct kinds: pool X holds A A B B X X (12 such
    // pairs), pool Y holds C D Y Y (5).
    const tav::SwapLoopResult result = tav::compute_swap_loop(irregular_two_pools(), with_mode(1));
    ASSERT_TRUE(result.stopped_by_no_improvement);
    const std::int64_t rounds_visited = result.swap_count + 1;
    const std::int64_t commits = static_cast<std::int64_t>(result.committed_swaps.size());
    const tav::CacheStats& c = result.cache_stats;
    EXPECT_EQ(c.diff_evaluations, 2 * (12 + 5) * rounds_visited);
    EXPECT_EQ(c.real_incremental_updates, commits);
    EXPECT_EQ(c.point_incremental_updates, commits);
    EXPECT_EQ(c.recip_incremental_updates, commits);
    EXPECT_EQ(c.recip_state_rebuilds, 1);  // none after a committed exchange
    EXPECT_EQ(c.full_evaluations, 0);
    EXPECT_EQ(c.recip_fallback_evaluations, 0);
    EXPECT_TRUE(c.diff_cache_enabled);
    EXPECT_GT(c.real_pair_terms, 0);
    EXPECT_GT(c.recip_kpoint_terms, 0);
}

// The first exchange of the run is made on the canonical state in pool X:
// mode 1 takes the most negative change over all pairs, mode 2 the first
// negative one in (i, j) order. Both oracles come from full Ewald sums.
TEST(SwapLoop, ModesChooseTheirPairs) {
    const tav::ReadyModel model = irregular_two_pools();
    const tav::CanonicalExpansion canonical = tav::build_canonical_expansion(model);
    const std::vector<std::uint64_t>& pool = canonical.recipe_site_indices[0];
    const double base = full_total(canonical.structure, 1);

    std::array<std::int32_t, 2> best{-1, -1};
    std::array<std::int32_t, 2> first{-1, -1};
    double best_d = 0.0;
    for (std::size_t i = 0; i < pool.size(); ++i) {
        for (std::size_t j = i + 1; j < pool.size(); ++j) {
            const auto& sites = canonical.structure.sites;
            if (sites[pool[i]].kind == sites[pool[j]].kind) continue;
            const double d = full_total(exchanged(canonical.structure, pool[i], pool[j]), 1) - base;
            ASSERT_GT(std::fabs(d), 1e-6) << "fixture must not have near-zero changes";
            if (d < 0.0 && first[0] < 0) first = {static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)};
            if (d < best_d - 1e-6) {
                best_d = d;
                best = {static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)};
            }
        }
    }
    ASSERT_GE(best[0], 0);
    ASSERT_NE(best, first) << "fixture must tell the two modes apart";

    for (const auto& [mode, expected] : {std::pair{1, best}, std::pair{2, first}}) {
        const tav::SwapLoopResult result = tav::compute_swap_loop(model, with_mode(mode));
        ASSERT_FALSE(result.committed_swaps.empty());
        const tav::CommittedSwap& s = result.committed_swaps.front();
        EXPECT_EQ(s.round, 1);
        EXPECT_EQ(s.recipe_index, 0);
        EXPECT_EQ(pool_index_of(pool, s.site_a_supercell_index), expected[0]) << mode;
        EXPECT_EQ(pool_index_of(pool, s.site_b_supercell_index), expected[1]) << mode;
        expect_swaps_match_full_sums(model, result, 1);
    }
}

TEST(SwapLoop, OneRoundCommitsOneExchangePerPool) {
    const tav::SwapLoopResult result = tav::compute_swap_loop(irregular_two_pools(), with_mode(1));
    ASSERT_GE(result.committed_swaps.size(), 2u);
    EXPECT_EQ(result.committed_swaps[0].round, 1);
    EXPECT_EQ(result.committed_swaps[0].recipe_index, 0);
    EXPECT_EQ(result.committed_swaps[1].round, 1);
    EXPECT_EQ(result.committed_swaps[1].recipe_index, 1);
    // swap_count counts rounds, not exchanges.
    std::int32_t last_round = 0;
    for (const tav::CommittedSwap& s : result.committed_swaps) {
        EXPECT_GE(s.round, last_round);
        last_round = s.round;
    }
    EXPECT_EQ(result.swap_count, last_round);
}

struct MaxSwapCase {
    std::int32_t max_swap;
    bool limited;  // stops by the limit after max_swap rounds
};

class SwapLoopMaxSwap : public ::testing::TestWithParam<MaxSwapCase> {};

TEST_P(SwapLoopMaxSwap, LimitsTheRounds) {
    const tav::ReadyModel model = layered_cube();
    const tav::SwapLoopResult free_run = tav::compute_swap_loop(model, with_mode(2));
    ASSERT_GE(free_run.swap_count, 2) << "fixture must need at least two rounds";

    tav::SwapLoopOptions options = with_mode(2);
    options.max_swap = GetParam().max_swap;
    const tav::SwapLoopResult result = tav::compute_swap_loop(model, options);
    EXPECT_EQ(result.stopped_by_max_swap, GetParam().limited);
    EXPECT_EQ(result.stopped_by_no_improvement, !GetParam().limited);
    const std::size_t n = result.log.size();
    ASSERT_GE(n, 3u);
    if (GetParam().limited) {
        EXPECT_EQ(result.swap_count, GetParam().max_swap);
        EXPECT_EQ(result.log[n - 3], "[SWAP] reached max_swap; stopping");
        EXPECT_EQ(result.committed_swaps.back().round, GetParam().max_swap);
        ASSERT_LT(result.committed_swaps.size(), free_run.committed_swaps.size());
    } else {
        EXPECT_EQ(result.swap_count, free_run.swap_count);
        EXPECT_EQ(result.log[n - 3], "[SWAP] no improving swap in this round; stopping");
        ASSERT_EQ(result.committed_swaps.size(), free_run.committed_swaps.size());
    }
    for (std::size_t i = 0; i < result.committed_swaps.size(); ++i) {
        EXPECT_EQ(result.committed_swaps[i].site_a_supercell_index,
                  free_run.committed_swaps[i].site_a_supercell_index);
        EXPECT_EQ(result.committed_swaps[i].site_b_supercell_index,
                  free_run.committed_swaps[i].site_b_supercell_index);
    }
    EXPECT_NEAR(result.final_total_energy,
                result.committed_swaps.empty() ? result.initial_total_energy
                                               : result.committed_swaps.back().energy_after,
                1e-8);
    expect_swaps_match_full_sums(model, result, 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, SwapLoopMaxSwap,
                         ::testing::Values(MaxSwapCase{1, true}, MaxSwapCase{0, false},
                                           MaxSwapCase{-5, false}, MaxSwapCase{1000, false}));

TEST(SwapLoop, PoolsOfOneKindOfferNoPair) {
    tav::ReadyModel model = layered_cube();
    model.recipes = {recipe("X", {modification("A", 1.0, 8)})};
    const tav::SwapLoopResult result = tav::compute_swap_loop(model, tav::SwapLoopOptions{});
    ASSERT_EQ(result.log.size(), 4u);
    EXPECT_EQ(result.log[1], "[SWAP] no improving swap in this round; stopping");
    EXPECT_EQ(result.log[2].rfind("[SWAP] verify rg=1 chop=8 ", 0), 0u);
    EXPECT_EQ(result.swap_count, 0);
    EXPECT_TRUE(result.stopped_by_no_improvement);
    EXPECT_FALSE(result.stopped_by_max_swap);
    EXPECT_EQ(result.cache_stats.diff_evaluations, 0);
}

TEST(SwapLoop, ModelWithoutRecipesIsANoOp) {
    tav::ReadyModel model = layered_cube();
    model.recipes.clear();
    const tav::SwapLoopResult result = tav::compute_swap_loop(model, tav::SwapLoopOptions{});
    EXPECT_EQ(result.log, std::vector<std::string>{
                              "[SWAP] canonical state has no swappable recipe pools; loop is a no-op"});
    EXPECT_EQ(result.initial_total_energy, result.final_total_energy);
    EXPECT_EQ(result.de_min_swap, 0.0);
    EXPECT_TRUE(result.stopped_by_no_improvement);
    EXPECT_EQ(result.swap_count, 0);
    EXPECT_EQ(result.cache_stats.real_cache_evaluations, 1);
}

// The solve reports the verification from this field: it is the log's own
// verify line (the one before the cache line), and empty when none is written.
TEST(SwapLoop, VerificationIsTheLogsVerifyLine) {
    const tav::SwapLoopResult run = tav::compute_swap_loop(layered_cube(), tav::SwapLoopOptions{});
    ASSERT_GE(run.log.size(), 2u);
    EXPECT_EQ(run.verification.rfind("[SWAP] verify rg=1 chop=8 incremental=", 0), 0u);
    EXPECT_EQ(run.verification, run.log[run.log.size() - 2]);

    tav::ReadyModel no_recipes = layered_cube();
    no_recipes.recipes.clear();
    EXPECT_TRUE(tav::compute_swap_loop(no_recipes, tav::SwapLoopOptions{}).verification.empty());
}

// An empty supercell has no energy to report: it is refused, not scored.
TEST(SwapLoop, ExpansionBelowOneIsRefused) {
    tav::ReadyModel model = layered_cube();
    model.supercell_expansion = {0, 2, 2};
    EXPECT_EQ(tav_test::runtime_error_text([&] { tav::compute_swap_loop(model, tav::SwapLoopOptions{}); }),
              "supercell_expansion must be at least 1 on every axis: [0, 2, 2]");
}

TEST(SwapLoop, StartingSitesReplaceKindsAndChargesOnly) {
    const tav::ReadyModel model = layered_cube();
    const tav::Structure canonical = tav::build_canonical_structure(model);
    // The rock-salt ordering handed in directly, with nonsense coordinates.
    tav::SwapLoopOptions options = with_mode(1, cube_factor());
    for (const tav::Site& site : canonical.sites) {
        const bool even = std::lround(2.0 * (site.x + site.y + site.z)) % 2 == 0;
        options.starting_sites.push_back(tav::Site{even ? "A" : "B", 9.0, -3.0, 0.25, even ? 1.0 : -1.0});
    }
    const tav::SwapLoopResult result = tav::compute_swap_loop(model, options);
    ASSERT_GE(result.log.size(), 2u);
    EXPECT_EQ(result.log[0], "[SWAP] using caller-provided starting_sites override");
    EXPECT_EQ(result.log[1].rfind("[SWAP] mode=1 max_swap=100 initial_total_e=", 0), 0u);
    EXPECT_TRUE(result.committed_swaps.empty());
    for (std::size_t i = 0; i < canonical.sites.size(); ++i) {
        EXPECT_EQ(result.final_structure.sites[i].x, canonical.sites[i].x);
        EXPECT_EQ(result.final_structure.sites[i].y, canonical.sites[i].y);
        EXPECT_EQ(result.final_structure.sites[i].z, canonical.sites[i].z);
        EXPECT_EQ(result.final_structure.sites[i].kind, options.starting_sites[i].kind);
    }
    EXPECT_NEAR(result.initial_total_energy, cube_rock_salt_energy(), 1e-6);
}

struct ErrorCase {
    const char* name;
    std::int32_t mode;
    std::size_t starting_sites;
    const char* message;
};

class SwapLoopErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SwapLoopErrors, ReportTheFirstFailedCheck) {
    tav::SwapLoopOptions options = with_mode(GetParam().mode);
    options.starting_sites.resize(GetParam().starting_sites);
    try {
        tav::compute_swap_loop(layered_cube(), options);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, SwapLoopErrors,
                         ::testing::Values(ErrorCase{"mode0", 0, 0, tav::kSwapModeMessage},
                                           ErrorCase{"mode3", 3, 0, tav::kSwapModeMessage},
                                           ErrorCase{"mode_before_sites", -1, 3, tav::kSwapModeMessage},
                                           ErrorCase{"short_sites", 1, 7, tav::kSwapStartingSitesMessage},
                                           ErrorCase{"long_sites", 2, 9, tav::kSwapStartingSitesMessage}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SwapLoop, CancelCheckStopsTheRun) {
    // Returning true at the first call (before round 1) and at a later call
    // (inside a pool scan) both end the run with the cancel message.
    for (int stop_at : {1, 3}) {
        int calls = 0;
        tav::SwapLoopOptions options;
        options.cancel_check = [&calls, stop_at] { return ++calls == stop_at; };
        try {
            tav::compute_swap_loop(layered_cube(), options);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "swap loop cancelled");
        }
        EXPECT_EQ(calls, stop_at);
    }
}

TEST(SwapLoop, CancelCheckThatNeverFiresChangesNothing) {
    const tav::ReadyModel model = irregular_two_pools();
    tav::SwapLoopOptions options;
    int calls = 0;
    options.cancel_check = [&calls] {
        ++calls;
        return false;
    };
    const tav::SwapLoopResult checked = tav::compute_swap_loop(model, options);
    const tav::SwapLoopResult plain = tav::compute_swap_loop(model, tav::SwapLoopOptions{});
    EXPECT_GT(calls, 0);
    EXPECT_EQ(checked.log, plain.log);
    EXPECT_EQ(checked.final_total_energy, plain.final_total_energy);
}

}  // namespace
