/*
 * Checks evaluate_window_nested, which scores each primary candidate of a decoded window combined
 * with every candidate of the other recipes, using a SwapEnergyCache. windowed_space builds the
 * search space in four steps, each applied to the space holding the results of the step before.
 * cache_for builds a fresh cache for each run, so cache statistics start from zero. The tests
 * record the progress callback's arguments, stop early through it or through an interrupt check,
 * and compare snapshots with build_candidate_model and a full Ewald sum. The allocation tests
 * bracket part of a run with allocation_counter::start and stop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "allocation_counter.h"
#include "candidates.h"
#include "canonical_models.h"
#include "search_space.h"
#include "solve_fixtures.h"
#include "swap_cache.h"
#include "window_evaluation.h"

namespace {

using namespace solve_fixtures;

// The search space of a solve with its first window of `count` candidates.
tav::SearchSpace windowed_space(const tav::ReadyModel& ready, std::int32_t count, std::uint64_t offset = 0) {
    // The work slice, first enumeration and primary slice are each computed from the space as
    // filled so far, then stored back into it.
    tav::SearchSpace space = tav::analyze_search_space(ready);
    space.work_slice = tav::compute_work_slice(space, tav::RuntimeConfig{});
    space.first_enumeration = tav::decode_first_enumeration(ready, space);
    space.primary_slice_window =
        tav::decode_primary_slice(ready, space, offset, count, 1, true, nullptr, nullptr);
    return space;
}

tav::SwapEnergyCache cache_for(const tav::ReadyModel& ready) {
    // A new cache per call keeps its diff and update statistics separate from any other run.
    return tav::SwapEnergyCache(tav::build_canonical_structure(ready), ready.rg_find_factor,
                                ready.chop_level);
}

// One progress callback call: recipe, candidate index, that recipe's job size, and iterations
// processed so far.
struct Call {
    std::int32_t recipe;
    std::uint64_t index;
    std::uint64_t jobsize;
    std::uint64_t processed;
    bool operator==(const Call& o) const {
        return recipe == o.recipe && index == o.index && jobsize == o.jobsize && processed == o.processed;
    }
};

// Lets gtest print a Call when a comparison of calls fails.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "(" << c.recipe << "," << c.index << "," << c.jobsize << "," << c.processed << ")";
}

TEST(WindowEvaluation, WindowWithoutRecipeReturnsTheDefaultsWithoutCallingBack) {
    const tav::ReadyModel ready = with_recipes(magnesia(), {lithium_aluminium(4, 1, 1)});
    tav::SearchSpace space = windowed_space(ready, 4);
    // A default-constructed window carries no recipe, so the evaluation reports recipe index -1,
    // zero energies and count, and never invokes the callback.
    space.primary_slice_window = tav::PrimarySliceWindow{};
    auto cache = cache_for(ready);
    int calls = 0;
    const auto ev = tav::evaluate_window_nested(ready, space, 1, 8.0, cache, false,
                                                [&](auto, auto, auto, auto) { return ++calls, true; });
    EXPECT_EQ(ev.recipe_index, -1);
    EXPECT_EQ(ev.local_e_min, 0.0);
    EXPECT_EQ(ev.local_e_max, 0.0);
    EXPECT_EQ(ev.local_count_total, 0u);
    EXPECT_EQ(calls, 0);
}

TEST(WindowEvaluation, EmptyWindowKeepsItsRecipeAndZeroEnergies) {
    const tav::ReadyModel ready = with_recipes(magnesia(), {lithium_aluminium(4, 1, 1)});
    // With 12 primary candidates, an offset of 1000 leaves the window empty while it still names
    // recipe 0.
    const tav::SearchSpace space = windowed_space(ready, 4, 1000);
    ASSERT_EQ(space.primary_slice_window.decoded_count, 0u);
    auto cache = cache_for(ready);
    const auto ev = tav::evaluate_window_nested(ready, space, 1, 8.0, cache, false, {});
    EXPECT_EQ(ev.recipe_index, 0);
    EXPECT_EQ(ev.local_count_total, 0u);
    EXPECT_EQ(ev.local_e_min, 0.0);
    EXPECT_EQ(ev.local_e_max, 0.0);
    EXPECT_FALSE(ev.best_present);
    EXPECT_TRUE(ev.entries.empty());
}

// Each entry's snapshot is the structure of build_candidate_model for its
// slots, bit for bit, and its energy agrees with a full Ewald sum of it.
class CandidateStructures : public ::testing::TestWithParam<std::vector<tav::ReadyRecipe>> {};

// Candidate indices start at 1. The odometer loop advances the last other recipe fastest and
// carries into earlier ones, and a recipe with job size 0 is stepped as if it had one candidate.
// For two others with 2 and 3 candidates the slots run (1,1), (1,2), (1,3), (2,1), and so on,
// which must match the order of ev.entries.
TEST_P(CandidateStructures, EqualTheCandidateModelAndItsFullEnergy) {
    const tav::ReadyModel ready = with_recipes(magnesia(2, 1, 1), GetParam());
    const tav::SearchSpace space = windowed_space(ready, 1000);
    auto cache = cache_for(ready);
    const auto ev = tav::evaluate_window_nested(ready, space, 1, 8.0, cache, false, {});

    // Enumerate the other recipes in the documented nesting order to
    // rebuild every combination's slots.
    const std::size_t primary = static_cast<std::size_t>(space.primary_recipe_index);
    std::vector<std::size_t> others;
    for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
        if (r != primary) others.push_back(r);
    }
    std::vector<std::vector<tav::CandidateWindowEntry>> expected_slots;
    for (const auto& p : space.primary_slice_window.candidates) {
        std::vector<std::uint64_t> index(others.size(), 1);
        while (true) {
            std::vector<tav::CandidateWindowEntry> slots(ready.recipes.size());
            slots[primary] = p;
            for (std::size_t k = 0; k < others.size(); ++k) {
                const auto& rec = ready.recipes[others[k]];
                slots[others[k]] = {index[k], tav::decode_candidate_assignment(rec, index[k]),
                                    tav::decode_candidate_labels(rec, index[k])};
            }
            expected_slots.push_back(slots);
            // Increments the rightmost index; past n it resets to 1 and carries left. When k
            // reaches 0 every index has wrapped and the combinations of this primary are done.
            std::size_t k = others.size();
            while (k > 0) {
                const std::uint64_t n = std::max<std::uint64_t>(space.entries[others[k - 1]].jobsize_u64, 1);
                if (++index[k - 1] <= n) break;
                index[k - 1] = 1;
                --k;
            }
            if (k == 0) break;
        }
    }
    ASSERT_EQ(ev.entries.size(), expected_slots.size());
    for (std::size_t e = 0; e < ev.entries.size(); ++e) {
        const auto model = tav::build_candidate_model(ready, space, expected_slots[e]);
        const tav::Structure reference = tav::structure_from_ready_model(model);
        const auto& entry = ev.entries[e];
        EXPECT_TRUE(same_structure(entry.snapshot.structure, reference)) << e;
        EXPECT_EQ(entry.candidate_index, expected_slots[e][primary].candidate_index);
        EXPECT_EQ(entry.candidate_labels, expected_slots[e][primary].candidate_labels);
        EXPECT_EQ(entry.snapshot.label, "mgo::candidate_" + std::to_string(entry.candidate_index));
        const double full = tav::compute_ewald_energy(model, 1, 8.0).total;
        // Relative tolerance of 1e-9, since the incremental energy and the full Ewald sum round
        // differently.
        EXPECT_NEAR(entry.energy, full, 1e-9 * std::fabs(full)) << e;
        EXPECT_EQ(entry.snapshot.energy, entry.energy);
    }
    // The same structures through a cache that compares every site give
    // every energy bit for bit.
    auto scanning = cache_for(ready);
    for (std::size_t e = 0; e < ev.entries.size(); ++e) {
        EXPECT_EQ(scanning.total_energy_incremental(ev.entries[e].snapshot.structure), ev.entries[e].energy)
            << e;
    }
    EXPECT_EQ(scanning.stats().diff_evaluations, cache.stats().diff_evaluations);
    EXPECT_EQ(scanning.stats().recip_incremental_updates, cache.stats().recip_incremental_updates);
}

INSTANTIATE_TEST_SUITE_P(
    Recipes, CandidateStructures,
    ::testing::Values(
        // One recipe.
        std::vector<tav::ReadyRecipe>{lithium_aluminium(6, 1, 1)},
        // Two recipes of different kinds.
        std::vector<tav::ReadyRecipe>{lithium_aluminium(4, 1, 1), fluorine_nitrogen(3, 1, 0)},
        // Two recipes on the same kind: the later one relabels the same sites.
        std::vector<tav::ReadyRecipe>{lithium_aluminium(5, 1, 1), recipe("Mg", 2.5, 3, {{"Na", 1.0, 1}})},
        // A vacancy target keeps the source kind with the recipe's charge,
        // and the pool is shorter than the picked count.
        std::vector<tav::ReadyRecipe>{recipe("O", -1.5, 10, {{"vac", 0.0, 2}, {"F", -1.0, 1}}),
                                      recipe("Mg", 2.0, 2, {{"Li", 1.0, 1}})},
        // Three recipes: the lowest-numbered other recipe is the outer loop.
        std::vector<tav::ReadyRecipe>{lithium_aluminium(4, 1, 1), fluorine_nitrogen(2, 1, 0),
                                      recipe("O", -2.0, 3, {{"S", -2.5, 1}})}));

// For each primary candidate the recipe-1 level first reports a start call with index 0 and the
// processed count so far, then one call per completed candidate. Two primaries times 3 candidates
// give 6 scorings, and the second start reports processed 3.
TEST(WindowEvaluation, NestedCallbackSeesEveryLevelStartAndEveryCompletedIteration) {
    // Primary: 12 candidates; recipe 1: 3 candidates; a window of 2.
    const tav::ReadyModel ready =
        with_recipes(magnesia(), {lithium_aluminium(4, 1, 1), fluorine_nitrogen(3, 1, 0)});
    const tav::SearchSpace space = windowed_space(ready, 2);
    ASSERT_EQ(space.primary_recipe_index, 0);
    auto cache = cache_for(ready);
    std::vector<Call> calls;
    const auto ev =
        tav::evaluate_window_nested(ready, space, 1, 8.0, cache, false,
                                    [&](std::int32_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
                                        calls.push_back({a, b, c, d});
                                        return true;
                                    });
    EXPECT_EQ(ev.local_count_total, 6u);
    const std::vector<Call> expected{{1, 0, 3, 0}, {1, 1, 3, 1}, {1, 2, 3, 2}, {1, 3, 3, 3},
                                     {1, 0, 3, 3}, {1, 1, 3, 4}, {1, 2, 3, 5}, {1, 3, 3, 6}};
    EXPECT_EQ(calls, expected);
}

// processed counts completed iterations at every level. Under the single primary, recipe 2 runs 2
// inner iterations (processed 1 and 2), then recipe 1's first iteration completes (3); the second
// round reaches 4, 5, then 6.
TEST(WindowEvaluation, ProcessedCountsIterationsOfEveryLevel) {
    // Recipes 1 and 2 with 2 candidates each under one primary candidate:
    // 4 inner iterations and 2 outer ones.
    const tav::ReadyModel ready = with_recipes(
        magnesia(),
        {lithium_aluminium(4, 1, 1), fluorine_nitrogen(2, 1, 0), recipe("O", -2.0, 2, {{"S", -2.5, 1}})});
    const tav::SearchSpace space = windowed_space(ready, 1);
    auto cache = cache_for(ready);
    std::vector<Call> calls;
    tav::evaluate_window_nested(ready, space, 1, 8.0, cache, false, [&](auto a, auto b, auto c, auto d) {
        calls.push_back({a, b, c, d});
        return true;
    });
    const std::vector<Call> expected{{1, 0, 2, 0}, {2, 0, 2, 0}, {2, 1, 2, 1}, {2, 2, 2, 2}, {1, 1, 2, 3},
                                     {2, 0, 2, 3}, {2, 1, 2, 4}, {2, 2, 2, 5}, {1, 2, 2, 6}};
    EXPECT_EQ(calls, expected);
}

// The empty recipe is reported with job size 1 and index 1, so each of the 3 primaries gives one
// start call and one iteration: 6 calls and 3 scorings.
TEST(WindowEvaluation, RecipeWithoutCandidatesIsVisitedOnceAsCandidateOne) {
    const tav::ReadyModel ready =
        with_recipes(magnesia(), {lithium_aluminium(4, 1, 1), recipe("O", -2.0, 0, {})});
    const tav::SearchSpace space = windowed_space(ready, 3);
    ASSERT_EQ(space.entries[1].jobsize_u64, 0u);
    auto cache = cache_for(ready);
    std::vector<Call> calls;
    const auto ev =
        tav::evaluate_window_nested(ready, space, 1, 8.0, cache, false, [&](auto a, auto b, auto c, auto d) {
            calls.push_back({a, b, c, d});
            return true;
        });
    EXPECT_EQ(ev.local_count_total, 3u);
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], (Call{1, 0, 1, 0}));
    EXPECT_EQ(calls[1], (Call{1, 1, 1, 1}));
}

// Returning false at the very first call, the start call, stops before any candidate is scored,
// and the energies stay 0.
TEST(WindowEvaluation, StopAtTheFirstCallScoresNothing) {
    const tav::ReadyModel ready =
        with_recipes(magnesia(), {lithium_aluminium(4, 1, 1), fluorine_nitrogen(3, 1, 0)});
    const tav::SearchSpace space = windowed_space(ready, 4);
    auto cache = cache_for(ready);
    int calls = 0;
    const auto ev = tav::evaluate_window_nested(ready, space, 1, 8.0, cache, false,
                                                [&](auto, auto, auto, auto) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ev.local_count_total, 0u);
    EXPECT_EQ(ev.local_e_min, 0.0);
    EXPECT_EQ(ev.local_e_max, 0.0);
    EXPECT_TRUE(ev.entries.empty());
}

// The callback returns false once processed reaches 5, so exactly 5 scorings are kept in the
// entries and the statistics.
TEST(WindowEvaluation, StopMidwayKeepsWhatWasScored) {
    const tav::ReadyModel ready =
        with_recipes(magnesia(), {lithium_aluminium(4, 1, 1), fluorine_nitrogen(3, 1, 0)});
    const tav::SearchSpace space = windowed_space(ready, 4);
    auto cache = cache_for(ready);
    const auto ev = tav::evaluate_window_nested(ready, space, 1, 8.0, cache, false,
                                                [](auto, auto, auto, std::uint64_t d) { return d < 5; });
    EXPECT_EQ(ev.local_count_total, 5u);
    EXPECT_EQ(ev.entries.size(), 5u);
    EXPECT_EQ(ev.stats.count, 5u);
}

// Ties never replace the kept extreme, so candidate 1 stays both best and worst; the 6 candidates
// come from C(4,2).
TEST(WindowEvaluation, EqualEnergiesKeepTheFirstAsBestAndWorst) {
    // The modification keeps the charge: every candidate has the same
    // charges and so exactly the same energy.
    const tav::ReadyModel ready = with_recipes(magnesia(), {recipe("Mg", 2.0, 4, {{"Mx", 2.0, 2}})});
    const tav::SearchSpace space = windowed_space(ready, 10);
    auto cache = cache_for(ready);
    const auto ev = tav::evaluate_window_nested(ready, space, 1, 8.0, cache, false, {});
    ASSERT_EQ(ev.local_count_total, 6u);
    for (const auto& entry : ev.entries) EXPECT_EQ(entry.energy, ev.entries[0].energy);
    EXPECT_EQ(ev.local_best_candidate_index, 1u);
    EXPECT_EQ(ev.local_worst_candidate_index, 1u);
    EXPECT_EQ(ev.best.label, "mgo::candidate_1");
    EXPECT_EQ(ev.worst.label, "mgo::candidate_1");
}

// Passing true for the save-memory argument drops the per-candidate entries, but the statistics,
// extremes and best and worst structures must equal the full run's: 12 primaries times 3 gives 36.
TEST(WindowEvaluation, SavingMemoryKeepsStatisticsAndExtremesButNoEntries) {
    const tav::ReadyModel ready =
        with_recipes(magnesia(), {lithium_aluminium(4, 1, 1), fluorine_nitrogen(3, 1, 0)});
    const tav::SearchSpace space = windowed_space(ready, 12);
    auto full_cache = cache_for(ready);
    auto lean_cache = cache_for(ready);
    const auto full = tav::evaluate_window_nested(ready, space, 1, 8.0, full_cache, false, {});
    const auto lean = tav::evaluate_window_nested(ready, space, 1, 8.0, lean_cache, true, {});
    EXPECT_TRUE(lean.entries.empty());
    ASSERT_EQ(full.entries.size(), 36u);
    EXPECT_EQ(lean.local_count_total, 36u);
    EXPECT_EQ(lean.stats.count, full.stats.count);
    EXPECT_EQ(lean.stats.sum_e, full.stats.sum_e);
    EXPECT_EQ(lean.stats.sum_e2, full.stats.sum_e2);
    EXPECT_EQ(lean.local_e_min, full.local_e_min);
    EXPECT_EQ(lean.local_e_max, full.local_e_max);
    EXPECT_TRUE(lean.best_present && lean.worst_present);
    EXPECT_TRUE(same_structure(lean.best.structure, full.best.structure));
    EXPECT_TRUE(same_structure(lean.worst.structure, full.worst.structure));

    // The extremes and the statistics are those of the entries.
    double lo = full.entries[0].energy, hi = lo, sum = 0.0;
    for (const auto& e : full.entries) {
        lo = std::min(lo, e.energy);
        hi = std::max(hi, e.energy);
        sum += e.energy;
    }
    EXPECT_EQ(full.local_e_min, lo);
    EXPECT_EQ(full.local_e_max, hi);
    EXPECT_EQ(full.stats.sum_e, sum);
    EXPECT_EQ(full.stats.min_e, lo);
    EXPECT_EQ(full.stats.max_e, hi);
}

TEST(WindowEvaluation, InterruptCheckStopsALongWindowAndItsErrorPasses) {
    // One primary candidate over a secondary recipe of C(32,3)·C(29,3) =
    // 18123840 candidates: far more than the check lets run.
    const tav::ReadyModel ready =
        with_recipes(magnesia(2, 2, 2), {lithium_aluminium(32, 3, 3), fluorine_nitrogen(32, 3, 3)});
    const tav::SearchSpace space = windowed_space(ready, 1);
    ASSERT_EQ(space.primary_recipe_index, 0);
    auto cache = cache_for(ready);
    int asked = 0;
    const auto ev =
        tav::evaluate_window_nested(ready, space, 1, 8.0, cache, true, {}, [&] { return ++asked == 2; });
    EXPECT_EQ(asked, 2);
    EXPECT_GT(ev.local_count_total, 0u);
    EXPECT_LT(ev.local_count_total, space.entries[1].jobsize_u64);
    EXPECT_EQ(ev.stats.count, ev.local_count_total);

    auto cache2 = cache_for(ready);
    // An exception thrown by the interrupt check propagates out of the evaluation instead of being
    // swallowed.
    EXPECT_THROW(tav::evaluate_window_nested(ready, space, 1, 8.0, cache2, true, {},
                                             []() -> bool { throw std::runtime_error("stop here"); }),
                 std::runtime_error);
}

// A NaN charge makes every later scoring compare all sites, as a cache fed
// the structures one by one does: a NaN never equals its cached value.
TEST(WindowEvaluation, NaNChargeCountsAsAChangeAtEveryScoring) {
    // The NaN charge makes every candidate's energy NaN. The cache then counts a diff evaluation
    // at each of the 11 scorings after the first full one, and the one-by-one cache does the same.
    const tav::ReadyModel ready =
        with_recipes(magnesia(), {recipe("Mg", 2.0, 4, {{"Li", std::nan(""), 1}, {"Al", 3.0, 1}})});
    const tav::SearchSpace space = windowed_space(ready, 12);
    auto cache = cache_for(ready);
    const auto ev = tav::evaluate_window_nested(ready, space, 1, 8.0, cache, false, {});
    ASSERT_EQ(ev.entries.size(), 12u);
    auto scanning = cache_for(ready);
    for (const auto& entry : ev.entries) {
        EXPECT_TRUE(std::isnan(entry.energy));
        EXPECT_TRUE(std::isnan(scanning.total_energy_incremental(entry.snapshot.structure)));
    }
    EXPECT_EQ(scanning.stats().diff_evaluations, cache.stats().diff_evaluations);
    EXPECT_EQ(cache.stats().diff_evaluations, 11);  // the first scoring is the full one
}

// Per candidate the evaluation allocates nothing: no label, no kind string,
// no snapshot unless a result keeps one, and the kept best and worst reuse
// their storage.
TEST(WindowEvaluationAllocation, NestedCandidatesAllocateNothingOnceTheExtremesAreKept) {
    // The window holds 3 primaries. Counting starts after the first completed iteration of the
    // first primary and stops at the last iteration of the third, where processed equals 3 times
    // the secondary job size.
    const tav::ReadyModel ready =
        with_recipes(magnesia(2, 2, 1), {lithium_aluminium(16, 2, 1), fluorine_nitrogen(16, 1, 1)});
    const tav::SearchSpace space = windowed_space(ready, 3);
    auto cache = cache_for(ready);
    long allocations = -1;
    std::uint64_t counted = 0;
    // From the second scoring on (both extremes are then kept once) to the
    // last one, across the primary candidates of the window.
    const auto ev =
        tav::evaluate_window_nested(ready, space, 1, 8.0, cache, true,
                                    [&](std::int32_t, std::uint64_t i, std::uint64_t n, std::uint64_t done) {
                                        if (done == 1 && i == 1) allocation_counter::start();
                                        if (done == 3 * n && i == n) {
                                            allocations = allocation_counter::stop();
                                            counted = done;
                                        }
                                        return true;
                                    });
    // Confirms that the stop condition was reached, so the measured span covered every later
    // scoring.
    ASSERT_EQ(counted, 3 * space.entries[1].jobsize_u64);
    EXPECT_EQ(ev.local_count_total, counted);
    // A replaced best shows the kept snapshot was overwritten, and that reuse must not allocate
    // either.
    EXPECT_GT(ev.local_best_candidate_index, 1u);  // the best was replaced on the way
    EXPECT_EQ(allocations, 0);
}

TEST(WindowEvaluationAllocation, OneRecipeAllocatesTheSameForAnyWindowLength) {
    // With one recipe there are no nested levels, so allocations must not grow with the window:
    // 2000 candidates must allocate exactly as much as 2.
    const tav::ReadyModel ready = with_recipes(magnesia(2, 2, 1), {lithium_aluminium(16, 2, 2)});
    auto allocations_for = [&](std::int32_t count) {
        const tav::SearchSpace space = windowed_space(ready, count);
        auto cache = cache_for(ready);
        allocation_counter::start();
        const auto ev = tav::evaluate_window_nested(ready, space, 1, 8.0, cache, true, {});
        const long n = allocation_counter::stop();
        EXPECT_EQ(ev.local_count_total, static_cast<std::uint64_t>(count));
        return n;
    };
    EXPECT_EQ(allocations_for(2000), allocations_for(2));
}

}  // namespace
