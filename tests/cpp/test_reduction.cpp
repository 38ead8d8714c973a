/*
 * Tests for combine_local_reductions, which folds per-rank LocalReduction records into one
 * GlobalReduction, and for the scalar-only path: extract_local_reduction_scalars followed by
 * combine_local_reduction_scalars, which must give the same scalars. Only inputs with has_samples
 * feed the extremes, the candidate indices, the swap figures, the structures and the primary
 * recipe. Every input feeds the chunk and candidate totals, the has_more and exhaust_all flags
 * and, when its table is non-empty, the global energy table. An equal or NaN challenger never
 * takes an extreme from an earlier input, and a structure follows the input that holds the extreme
 * even when that input has none. Totals that leave their range throw. The file also pins the
 * SolveOptions defaults and how copied hooks behave.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "reduction.h"
#include "solve_records.h"

namespace {

using tav::EnergyTable;
using tav::GlobalReduction;
using tav::GlobalReductionScalars;
using tav::LocalReduction;
using tav::Structure;

// EXPECT_EQ cannot match NaN, so wherever this is expected the tests use std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A non-zero a.x and one site make this differ from a default Structure in every field
// is_default_structure looks at. The title says where it came from.
Structure titled(const std::string& title) {
    Structure s;
    s.title = title;
    s.lattice.a.x = 1.0;
    s.sites.push_back({"O", 0.5, 0.5, 0.5, -2.0});
    return s;
}

// Used to show that an absent structure leaves the global slot default-built rather than holding a
// copy of an earlier one.
bool is_default_structure(const Structure& s) {
    return s.title.empty() && s.sites.empty() && s.fractional_coordinates && s.lattice.a.x == 0.0 &&
           s.lattice.b.y == 0.0 && s.lattice.c.z == 0.0;
}

// Sets the fields directly, without add_energy, so inconsistent tables can be built, such as an
// empty one with extremes.
EnergyTable table(std::uint64_t count, double sum, double sum2, double lo, double hi) {
    EnergyTable t;
    t.count = count;
    t.sum_e = sum;
    t.sum_e2 = sum2;
    t.min_e = lo;
    t.max_e = hi;
    return t;
}

// Only rank, has_samples and the two local extremes are set; every other field keeps its default.
LocalReduction sampled(std::int32_t rank, double e_min, double e_max) {
    LocalReduction r;
    r.rank = rank;
    r.has_samples = true;
    r.local_e_min = e_min;
    r.local_e_max = e_max;
    return r;
}

// The structures are always stored. The flags alone decide whether the combine counts them as
// present.
void with_structures(LocalReduction& r, const std::string& name, bool best, bool worst) {
    r.local_best_structure = titled(name + "-best");
    r.local_worst_structure = titled(name + "-worst");
    r.local_best_structure_present = best;
    r.local_worst_structure_present = worst;
}

// A hand-worked list of four ranks (listed in the order 3, 1, 2, 0):
//   rank 3: min -1 max 2 (first sampled: holds both extremes at first)
//   rank 1: not sampled, extreme energies that must be ignored
//   rank 2: min -3 (new minimum), max 2 (tie: rank 3 keeps the maximum)
//   rank 0: min -3 (tie: rank 2 keeps the minimum), max 5 without a worst
//           structure (the maximum moves, the worst structure is dropped)
std::vector<LocalReduction> four_ranks() {
    LocalReduction a = sampled(3, -1.0, 2.0);
    a.primary_recipe_index = 0;
    a.processed_chunks = 2;
    a.processed_candidates = 10;
    a.local_best_candidate_index = 10;
    a.local_worst_candidate_index = 11;
    a.local_de_min_swap = -0.25;
    a.local_swap_count = 1;
    a.local_energy_table = table(2, 1.0, 5.0, -1.0, 2.0);
    with_structures(a, "r3", true, true);

    // Rank 1 is unsampled: its extremes of -100/100, recipe 7, swap figures and structures must
    // all be ignored. Its chunks, candidates, has_more and energy table still count.
    LocalReduction b;
    b.rank = 1;
    b.primary_recipe_index = 7;
    b.local_e_min = -100.0;
    b.local_e_max = 100.0;
    b.local_de_min_swap = -9.0;
    b.local_swap_count = 9;
    b.processed_chunks = 1;
    b.processed_candidates = 5;
    b.has_more = true;
    b.local_energy_table = table(1, -100.0, 10000.0, -100.0, -100.0);
    with_structures(b, "r1", true, true);

    LocalReduction c = sampled(2, -3.0, 2.0);
    c.primary_recipe_index = 0;
    c.processed_chunks = 4;
    c.processed_candidates = 20;
    c.local_best_candidate_index = 20;
    c.local_worst_candidate_index = 21;
    c.local_de_min_swap = -0.5;
    c.local_swap_count = 4;
    // The only input with exhaust_all set.
    c.exhaust_all = true;
    c.local_energy_table = table(3, -1.0, 13.0, -3.0, 2.0);
    with_structures(c, "r2", true, true);

    LocalReduction d = sampled(0, -3.0, 5.0);
    d.primary_recipe_index = 1;
    d.processed_chunks = 1;
    d.processed_candidates = 30;
    d.local_best_candidate_index = 30;
    d.local_worst_candidate_index = 31;
    d.local_de_min_swap = -0.75;
    d.local_swap_count = 2;
    d.local_energy_table = table(0, 0.0, 0.0, -50.0, 50.0);  // empty: skipped
    with_structures(d, "r0", true, false);
    // The input order differs from the rank numbers, so winners are checked through the rank field
    // and not by position.
    return {a, b, c, d};
}

// world_size counts all four inputs and contributing_ranks the three sampled ones. Chunks: 2+1+4+1
// = 8. Candidates: 10+5+20+30 = 65.
TEST(CombineLocalReductions, HandWorkedFourRanks) {
    const GlobalReduction g = tav::combine_local_reductions(four_ranks());
    EXPECT_EQ(g.world_size, 4);
    EXPECT_EQ(g.contributing_ranks, 3);
    EXPECT_EQ(g.total_processed_chunks, 8u);
    EXPECT_EQ(g.total_processed_candidates, 65u);
    EXPECT_TRUE(g.any_has_more);  // only from the unsampled rank
    EXPECT_TRUE(g.any_exhaust_all);
    EXPECT_TRUE(g.has_samples);

    // Rank 2 wins the minimum with -3 and keeps it against rank 0's equal -3. Its candidate index
    // 20, its swap figures -0.5 and 4, and its best structure come with it.
    EXPECT_EQ(g.global_e_min, -3.0);
    EXPECT_EQ(g.which_rank_global_e_min, 2);
    EXPECT_EQ(g.global_e_min_candidate_index, 20u);
    EXPECT_EQ(g.global_de_min_swap, -0.5);
    EXPECT_EQ(g.global_swap_count, 4);
    EXPECT_TRUE(g.global_best_structure_present);
    EXPECT_EQ(g.global_best_structure.title, "r2-best");
    ASSERT_EQ(g.global_best_structure.sites.size(), 1u);

    // Rank 0's maximum of 5 beats rank 3's 2 and brings candidate index 31. Its worst structure is
    // absent, so the slot stays default.
    EXPECT_EQ(g.global_e_max, 5.0);
    EXPECT_EQ(g.which_rank_global_e_max, 0);
    EXPECT_EQ(g.global_e_max_candidate_index, 31u);
    EXPECT_FALSE(g.global_worst_structure_present);
    EXPECT_TRUE(is_default_structure(g.global_worst_structure));

    // Sums over the sampled ranks only (-0.25 - 0.5 - 0.75, 1 + 4 + 2).
    EXPECT_EQ(g.total_de_min_swap, -1.5);
    EXPECT_EQ(g.total_swap_count, 7);
    EXPECT_EQ(g.primary_recipe_index, 0);
    // The recipe index comes from rank 3, the first sampled input. Rank 1's 7 is ignored because
    // that rank is unsampled.
    EXPECT_FALSE(g.primary_recipe_consistent);  // rank 0 has recipe 1

    // Tables: every non-empty table, sampled or not; the empty one with
    // extremes -50/50 is skipped.
    EXPECT_EQ(g.global_energy_table.count, 6u);
    // Counts 2+1+3 = 6. Sums 1-100-1 = -100. Squares 5+10000+13 = 10018. The -100 minimum comes
    // from the unsampled rank 1.
    EXPECT_EQ(g.global_energy_table.sum_e, -100.0);
    EXPECT_EQ(g.global_energy_table.sum_e2, 10018.0);
    EXPECT_EQ(g.global_energy_table.min_e, -100.0);
    EXPECT_EQ(g.global_energy_table.max_e, 2.0);
}

// With no input, the rank fields and the recipe index are -1, the extremes are 0, and the recipe
// counts as consistent.
TEST(CombineLocalReductions, EmptyListGivesStartValues) {
    const GlobalReduction g = tav::combine_local_reductions({});
    EXPECT_EQ(g.world_size, 0);
    EXPECT_EQ(g.contributing_ranks, 0);
    EXPECT_EQ(g.total_processed_candidates, 0u);
    EXPECT_EQ(g.total_processed_chunks, 0u);
    EXPECT_FALSE(g.any_has_more || g.any_exhaust_all || g.has_samples);
    EXPECT_EQ(g.global_e_min, 0.0);
    EXPECT_EQ(g.global_e_max, 0.0);
    EXPECT_EQ(g.which_rank_global_e_min, -1);
    EXPECT_EQ(g.which_rank_global_e_max, -1);
    EXPECT_EQ(g.primary_recipe_index, -1);
    EXPECT_TRUE(g.primary_recipe_consistent);
    EXPECT_FALSE(g.global_best_structure_present || g.global_worst_structure_present);
    EXPECT_TRUE(is_default_structure(g.global_best_structure));
    EXPECT_TRUE(is_default_structure(g.global_worst_structure));
    EXPECT_EQ(g.global_energy_table.count, 0u);
}

// Neither input is sampled, so a's -4 minimum, its swap count and its structures are dropped. The
// tables still merge: count 2+1 = 3, sum 3-1 = 2, min -1, max 2.
TEST(CombineLocalReductions, UnsampledInputsOnlyFeedTotalsFlagsAndTables) {
    LocalReduction a;
    a.rank = 5;
    a.primary_recipe_index = 3;
    a.processed_chunks = 3;
    a.processed_candidates = 7;
    a.exhaust_all = true;
    a.local_e_min = -4.0;
    a.local_swap_count = 2;
    a.local_energy_table = table(2, 3.0, 5.0, 1.0, 2.0);
    with_structures(a, "a", true, true);
    LocalReduction b;
    b.processed_chunks = 1;
    b.processed_candidates = 1;
    b.has_more = true;
    b.local_energy_table = table(1, -1.0, 1.0, -1.0, -1.0);

    const GlobalReduction g = tav::combine_local_reductions({a, b});
    EXPECT_EQ(g.world_size, 2);
    EXPECT_EQ(g.contributing_ranks, 0);
    EXPECT_EQ(g.total_processed_chunks, 4u);
    EXPECT_EQ(g.total_processed_candidates, 8u);
    EXPECT_TRUE(g.any_has_more);
    EXPECT_TRUE(g.any_exhaust_all);
    EXPECT_FALSE(g.has_samples);
    EXPECT_EQ(g.global_e_min, 0.0);
    EXPECT_EQ(g.which_rank_global_e_min, -1);
    EXPECT_EQ(g.which_rank_global_e_max, -1);
    EXPECT_EQ(g.total_swap_count, 0);
    EXPECT_EQ(g.primary_recipe_index, -1);
    EXPECT_TRUE(g.primary_recipe_consistent);
    EXPECT_FALSE(g.global_best_structure_present);
    EXPECT_TRUE(is_default_structure(g.global_best_structure));
    EXPECT_EQ(g.global_energy_table.count, 3u);
    EXPECT_EQ(g.global_energy_table.sum_e, 2.0);
    EXPECT_EQ(g.global_energy_table.min_e, -1.0);
    EXPECT_EQ(g.global_energy_table.max_e, 2.0);
}

// b's -2 beats a's -1, so the minimum moves to rank 1. b has no best structure, so a's best
// structure is dropped as well, not kept.
TEST(CombineLocalReductions, LaterMinimumWithoutStructureDropsEarlierStructure) {
    LocalReduction a = sampled(0, -1.0, 1.0);
    with_structures(a, "a", true, true);
    LocalReduction b = sampled(1, -2.0, 1.0);
    with_structures(b, "b", false, false);  // held but not present: takes no part
    const GlobalReduction g = tav::combine_local_reductions({a, b});
    EXPECT_EQ(g.which_rank_global_e_min, 1);
    EXPECT_FALSE(g.global_best_structure_present);
    EXPECT_TRUE(is_default_structure(g.global_best_structure));
    // The maximum tied, so the worst structure stays with the first input.
    EXPECT_EQ(g.which_rank_global_e_max, 0);
    EXPECT_TRUE(g.global_worst_structure_present);
    EXPECT_EQ(g.global_worst_structure.title, "a-worst");
}

// From the first sampled input, each structure is copied only when it is flagged present.
TEST(CombineLocalReductions, FirstSampledInputWithoutStructuresCopiesNone) {
    LocalReduction a = sampled(0, -1.0, 1.0);
    with_structures(a, "a", false, true);
    const GlobalReduction g = tav::combine_local_reductions({a});
    EXPECT_FALSE(g.global_best_structure_present);
    EXPECT_TRUE(is_default_structure(g.global_best_structure));
    EXPECT_TRUE(g.global_worst_structure_present);
    EXPECT_EQ(g.global_worst_structure.title, "a-worst");
}

// b takes only the maximum, so the minimum's swap figures stay with a. The total swap count still
// adds both: 1+2 = 3.
TEST(CombineLocalReductions, SwapFiguresFollowTheMinimumNotTheMaximum) {
    LocalReduction a = sampled(0, -1.0, 1.0);
    a.local_de_min_swap = -0.1;
    a.local_swap_count = 1;
    LocalReduction b = sampled(1, 0.0, 9.0);  // takes only the maximum
    b.local_de_min_swap = -0.2;
    b.local_swap_count = 2;
    const GlobalReduction g = tav::combine_local_reductions({a, b});
    EXPECT_EQ(g.which_rank_global_e_max, 1);
    EXPECT_EQ(g.global_de_min_swap, -0.1);
    EXPECT_EQ(g.global_swap_count, 1);
    EXPECT_EQ(g.total_swap_count, 3);
}

// Each case lists recipes, sampled flags, the expected index and whether the recipe is consistent.
// The index comes from the first sampled input, and it stays consistent only while every sampled
// input shares it. With none sampled, the result is -1 and consistent.
TEST(CombineLocalReductions, PrimaryRecipeComesFromFirstSampledInput) {
    struct Case {
        std::vector<std::int32_t> recipes;
        std::vector<bool> sampled_flags;
        std::int32_t index;
        bool consistent;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1}, {true, true, true}, 0, false}, {{0, 0, 0}, {true, true, true}, 0, true},
        {{4, 2, 2}, {false, true, true}, 2, true},  // the unsampled 4 is not read
        {{2, 5, 2}, {true, false, true}, 2, true}, {{1, 2}, {false, false}, -1, true},
    };
    for (const Case& c : cases) {
        std::vector<LocalReduction> inputs;
        for (std::size_t i = 0; i < c.recipes.size(); ++i) {
            LocalReduction r;
            r.primary_recipe_index = c.recipes[i];
            r.has_samples = c.sampled_flags[i];
            inputs.push_back(r);
        }
        const GlobalReduction g = tav::combine_local_reductions(inputs);
        EXPECT_EQ(g.primary_recipe_index, c.index);
        EXPECT_EQ(g.primary_recipe_consistent, c.consistent);
    }
}

// Expected values for lists of sampled inputs. Each input is given the rank 10 plus its position.
struct NanCase {
    const char* name;
    std::vector<double> minima;
    std::vector<double> maxima;
    double e_min;  // NaN: expect NaN
    std::int32_t min_rank;
    double e_max;
    std::int32_t max_rank;
};

class CombineNan : public ::testing::TestWithParam<NanCase> {};

TEST_P(CombineNan, ComparisonWithNanNeverReplaces) {
    const NanCase& c = GetParam();
    std::vector<LocalReduction> inputs;
    for (std::size_t i = 0; i < c.minima.size(); ++i) {
        inputs.push_back(sampled(static_cast<std::int32_t>(10 + i), c.minima[i], c.maxima[i]));
    }
    const GlobalReduction g = tav::combine_local_reductions(inputs);
    if (std::isnan(c.e_min)) {
        EXPECT_TRUE(std::isnan(g.global_e_min));
    } else {
        EXPECT_EQ(g.global_e_min, c.e_min);
    }
    EXPECT_EQ(g.which_rank_global_e_min, c.min_rank);
    if (std::isnan(c.e_max)) {
        EXPECT_TRUE(std::isnan(g.global_e_max));
    } else {
        EXPECT_EQ(g.global_e_max, c.e_max);
    }
    EXPECT_EQ(g.which_rank_global_e_max, c.max_rank);
}

// A later NaN compares false and is skipped. A NaN at the front stays, since -5 < NaN is false
// too. In the third case, -2 < -1 moves both extremes to the third input, rank 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombineNan,
    ::testing::Values(NanCase{"LaterNanIgnored", {-1.0, kNaN}, {1.0, kNaN}, -1.0, 10, 1.0, 10},
                      NanCase{"FirstNanSticks", {kNaN, -5.0}, {kNaN, 5.0}, kNaN, 10, kNaN, 10},
                      NanCase{"NanBetweenNumbers", {-1.0, kNaN, -2.0}, {1.0, kNaN, 2.0}, -2.0, 12, 2.0, 12}),
    [](const auto& info) { return std::string(info.param.name); });

// processed_chunks is signed, and -1 widens to all ones in the unsigned total, so -1 + 3 gives 2.
TEST(CombineLocalReductions, NegativeChunkCountsWidenWithTheirSign) {
    LocalReduction a;
    a.processed_chunks = -1;
    LocalReduction b;
    b.processed_chunks = 3;
    EXPECT_EQ(tav::combine_local_reductions({a, b}).total_processed_chunks, 2u);
}

// 2^63 + 2^40 + 3 still fits in 64 unsigned bits and must come back exact.
TEST(CombineLocalReductions, WideCountsAreSummedInFull) {
    LocalReduction a;
    a.processed_candidates = (std::uint64_t{1} << 40) + 3;
    LocalReduction b;
    b.processed_candidates = (std::uint64_t{1} << 63);
    EXPECT_EQ(tav::combine_local_reductions({a, b}).total_processed_candidates,
              (std::uint64_t{1} << 63) + (std::uint64_t{1} << 40) + 3);
}

// The uint64 maximum plus 1 throws kTotalCandidatesOverflow. An int32 swap-count maximum plus 1
// throws kTotalSwapCountOverflow, and here this goes through the scalar path.
TEST(CombineLocalReductions, SumsThatLeaveTheirRangeAreRefused) {
    LocalReduction a;
    a.processed_candidates = std::numeric_limits<std::uint64_t>::max();
    LocalReduction b;
    b.processed_candidates = 1;
    try {
        tav::combine_local_reductions({a, b});
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), tav::kTotalCandidatesOverflow);
    }

    LocalReduction c = sampled(0, 0.0, 0.0);
    c.local_swap_count = std::numeric_limits<std::int32_t>::max();
    LocalReduction d = sampled(1, 0.0, 0.0);
    d.local_swap_count = 1;
    try {
        tav::combine_local_reduction_scalars(
            {tav::extract_local_reduction_scalars(c), tav::extract_local_reduction_scalars(d)});
        FAIL() << "expected a runtime error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), tav::kTotalSwapCountOverflow);
    }

    // Only the final sum counts: passing the limit on the way is fine.
    LocalReduction e = sampled(2, 0.0, 0.0);
    e.local_swap_count = -5;
    // max + 1 - 5 = max - 4: the sum leaves int32 partway through, so it must be carried wider and
    // checked only at the end.
    const GlobalReduction g = tav::combine_local_reductions({c, d, e});
    EXPECT_EQ(g.total_swap_count, std::numeric_limits<std::int32_t>::max() - 4);
}

// Covers the extreme values too: negative chunks, the uint64 maximum for candidates, and both
// offsets. The table is copied whole.
TEST(ExtractLocalReductionScalars, CopiesEveryScalarField) {
    LocalReduction r = sampled(6, -2.5, 3.5);
    r.world_size = 8;
    r.primary_recipe_index = 2;
    r.processed_chunks = -3;
    r.processed_candidates = std::numeric_limits<std::uint64_t>::max();
    r.initial_offset = 11;
    r.next_offset = 12;
    r.has_more = true;
    r.exhaust_all = true;
    r.local_best_candidate_index = 13;
    r.local_worst_candidate_index = 14;
    r.local_de_min_swap = -0.125;
    r.local_swap_count = 15;
    r.local_best_structure_present = true;
    r.local_worst_structure_present = false;
    r.local_energy_table = table(4, 1.0, 2.0, -2.5, 3.5);
    with_structures(r, "r", true, false);

    const tav::LocalReductionScalars s = tav::extract_local_reduction_scalars(r);
    EXPECT_EQ(s.rank, 6);
    EXPECT_EQ(s.world_size, 8);
    EXPECT_EQ(s.primary_recipe_index, 2);
    EXPECT_EQ(s.processed_chunks, -3);
    EXPECT_EQ(s.processed_candidates, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(s.initial_offset, 11u);
    EXPECT_EQ(s.next_offset, 12u);
    EXPECT_TRUE(s.has_more);
    EXPECT_TRUE(s.exhaust_all);
    EXPECT_TRUE(s.has_samples);
    EXPECT_EQ(s.local_e_min, -2.5);
    EXPECT_EQ(s.local_e_max, 3.5);
    EXPECT_EQ(s.local_best_candidate_index, 13u);
    EXPECT_EQ(s.local_worst_candidate_index, 14u);
    EXPECT_EQ(s.local_de_min_swap, -0.125);
    EXPECT_EQ(s.local_swap_count, 15);
    EXPECT_TRUE(s.local_best_structure_present);
    EXPECT_FALSE(s.local_worst_structure_present);
    EXPECT_EQ(s.local_energy_table.count, 4u);
    EXPECT_EQ(s.local_energy_table.sum_e2, 2.0);
    EXPECT_EQ(s.local_energy_table.max_e, 3.5);
}

// Compares every scalar field exactly. The random test never produces NaN, so exact equality holds
// there.
void expect_same_scalars(const GlobalReduction& g, const GlobalReductionScalars& s) {
    EXPECT_EQ(g.world_size, s.world_size);
    EXPECT_EQ(g.contributing_ranks, s.contributing_ranks);
    EXPECT_EQ(g.total_processed_candidates, s.total_processed_candidates);
    EXPECT_EQ(g.total_processed_chunks, s.total_processed_chunks);
    EXPECT_EQ(g.any_has_more, s.any_has_more);
    EXPECT_EQ(g.any_exhaust_all, s.any_exhaust_all);
    EXPECT_EQ(g.has_samples, s.has_samples);
    EXPECT_EQ(g.global_e_min, s.global_e_min);
    EXPECT_EQ(g.global_e_max, s.global_e_max);
    EXPECT_EQ(g.which_rank_global_e_min, s.which_rank_global_e_min);
    EXPECT_EQ(g.which_rank_global_e_max, s.which_rank_global_e_max);
    EXPECT_EQ(g.global_e_min_candidate_index, s.global_e_min_candidate_index);
    EXPECT_EQ(g.global_e_max_candidate_index, s.global_e_max_candidate_index);
    EXPECT_EQ(g.global_de_min_swap, s.global_de_min_swap);
    EXPECT_EQ(g.global_swap_count, s.global_swap_count);
    EXPECT_EQ(g.total_de_min_swap, s.total_de_min_swap);
    EXPECT_EQ(g.total_swap_count, s.total_swap_count);
    EXPECT_EQ(g.global_best_structure_present, s.global_best_structure_present);
    EXPECT_EQ(g.global_worst_structure_present, s.global_worst_structure_present);
    EXPECT_EQ(g.primary_recipe_index, s.primary_recipe_index);
    EXPECT_EQ(g.primary_recipe_consistent, s.primary_recipe_consistent);
    EXPECT_EQ(g.global_energy_table.count, s.global_energy_table.count);
    EXPECT_EQ(g.global_energy_table.sum_e, s.global_energy_table.sum_e);
    EXPECT_EQ(g.global_energy_table.sum_e2, s.global_energy_table.sum_e2);
    EXPECT_EQ(g.global_energy_table.min_e, s.global_energy_table.min_e);
    EXPECT_EQ(g.global_energy_table.max_e, s.global_energy_table.max_e);
}

// Random lists with energies drawn from a few values, so that ties are
// common. Checks: the scalar merge equals the full merge without its
// structures, and the extremes agree with a first-occurrence search over the
// sampled inputs, with the structures of the inputs found there.
TEST(CombineLocalReductions, RandomListsAgreeWithFirstOccurrenceSearch) {
    // A fixed seed keeps every trial reproducible.
    std::mt19937 engine(12345);
    // Returns a value from 0 to n-1.
    auto pick = [&engine](int n) {
        return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(engine));
    };
    for (int trial = 0; trial < 200; ++trial) {
        // Lists have 0 to 6 inputs, so the empty list is drawn as well.
        const int n = pick(7);
        std::vector<LocalReduction> inputs;
        for (int i = 0; i < n; ++i) {
            LocalReduction r;
            r.rank = pick(5);
            r.has_samples = pick(4) != 0;
            r.primary_recipe_index = pick(2);
            // Extremes come from {0, -1, -2} and {0, 1, 2}, so ties between inputs are common.
            r.local_e_min = -1.0 * pick(3);
            r.local_e_max = 1.0 * pick(3);
            // Each input gets its own candidate indices, so the winner of each extreme can be told
            // apart.
            r.local_best_candidate_index = static_cast<std::uint64_t>(100 + i);
            r.local_worst_candidate_index = static_cast<std::uint64_t>(200 + i);
            r.local_de_min_swap = -0.5 * pick(3);
            r.local_swap_count = pick(4);
            r.processed_chunks = pick(3);
            r.processed_candidates = static_cast<std::uint64_t>(pick(50));
            r.has_more = pick(3) == 0;
            r.exhaust_all = pick(3) == 0;
            with_structures(r, std::to_string(i), pick(2) != 0, pick(2) != 0);
            // Adds 0 to 2 energies between -2 and 2, so some tables stay empty.
            for (int k = pick(3); k > 0; --k) tav::add_energy(r.local_energy_table, pick(5) - 2.0);
            inputs.push_back(r);
        }
        const GlobalReduction g = tav::combine_local_reductions(inputs);
        std::vector<tav::LocalReductionScalars> scalars;
        for (const auto& r : inputs) scalars.push_back(tav::extract_local_reduction_scalars(r));
        // The scalar path must match the full combine in every field except the structures.
        expect_same_scalars(g, tav::combine_local_reduction_scalars(scalars));

        std::vector<const LocalReduction*> sampled_inputs;
        for (const auto& r : inputs) {
            if (r.has_samples) sampled_inputs.push_back(&r);
        }
        EXPECT_EQ(g.contributing_ranks, static_cast<std::int32_t>(sampled_inputs.size()));
        // With no sampled input, the result reports no samples and no minimum rank.
        if (sampled_inputs.empty()) {
            EXPECT_FALSE(g.has_samples);
            EXPECT_EQ(g.which_rank_global_e_min, -1);
            continue;
        }
        // Both searches return the first of several equal extremes.
        const LocalReduction& lo =
            **std::min_element(sampled_inputs.begin(), sampled_inputs.end(),
                               [](const auto* x, const auto* y) { return x->local_e_min < y->local_e_min; });
        const LocalReduction& hi =
            **std::max_element(sampled_inputs.begin(), sampled_inputs.end(),
                               [](const auto* x, const auto* y) { return x->local_e_max < y->local_e_max; });
        // The candidate index, the rank and the swap count must all come from the same winning
        // input.
        EXPECT_EQ(g.global_e_min, lo.local_e_min);
        EXPECT_EQ(g.global_e_min_candidate_index, lo.local_best_candidate_index);
        EXPECT_EQ(g.which_rank_global_e_min, lo.rank);
        EXPECT_EQ(g.global_swap_count, lo.local_swap_count);
        EXPECT_EQ(g.global_e_max, hi.local_e_max);
        EXPECT_EQ(g.global_e_max_candidate_index, hi.local_worst_candidate_index);
        // When the winner's structure is absent, the title must be empty, because the slot stays
        // default-built.
        EXPECT_EQ(g.global_best_structure_present, lo.local_best_structure_present);
        EXPECT_EQ(g.global_best_structure.title,
                  lo.local_best_structure_present ? lo.local_best_structure.title : "");
        EXPECT_EQ(g.global_worst_structure.title,
                  hi.local_worst_structure_present ? hi.local_worst_structure.title : "");
    }
}

// Pins the default values of SolveOptions, SolveProgressEvent and LocalReduction.
TEST(SolveRecords, DefaultOptionsDescribeOneChunkThenABestSeededSwap) {
    const tav::SolveOptions o;
    EXPECT_EQ(o.running_index_delta, 10000);  // not negative: the plain chunk loop
    EXPECT_EQ(o.local_enumeration_offset, 0u);
    EXPECT_EQ(o.local_enumeration_limit, 32);
    EXPECT_EQ(o.local_enumeration_max_chunks, 1);
    EXPECT_EQ(o.local_enumeration_stride, 1u);
    EXPECT_FALSE(o.enumeration_exhaust_all);
    EXPECT_TRUE(o.swap_loop_enabled);
    EXPECT_EQ(o.swap_loop_mode, 1);
    EXPECT_EQ(o.max_swap, 2);
    EXPECT_EQ(o.swap_loop_seed_source, 1);
    EXPECT_EQ(o.mpi_chunk_min, 512u);
    EXPECT_EQ(o.mpi_chunk_max, 20000u);
    EXPECT_EQ(o.mpi_scheduler_heartbeat, 16);
    EXPECT_TRUE(o.adaptive_stride_scale_secondary);
    // All four hooks start out empty.
    EXPECT_FALSE(o.cancel_check || o.broadcast_hook || o.dynamic_chunk_hook || o.progress_callback);

    const tav::SolveProgressEvent e;
    EXPECT_EQ(e.world_size, 1);
    EXPECT_EQ(e.monitoring_index, -1);
    EXPECT_EQ(e.active_stride, 1u);
    EXPECT_EQ(e.secondary_recipe_index, -1);
    EXPECT_TRUE(e.best_structure.fractional_coordinates);
    EXPECT_FALSE(e.best_structure_present);

    const LocalReduction r;
    EXPECT_EQ(r.world_size, 1);
    EXPECT_EQ(r.primary_recipe_index, -1);
    EXPECT_TRUE(is_default_structure(r.local_best_structure));
    // The loop record defaults to one chunk, the same as local_enumeration_max_chunks.
    EXPECT_EQ(tav::LocalEnumerationLoop{}.max_chunks, 1);
}

// Every lambda holds calls by reference, so the original and the copy change one counter. Trace:
// cancel on the copy makes 1 and returns false, because 1 > 1 fails. Cancel on the original makes
// 2 and returns true. broadcast makes 3 and returns 4x9 = 36. The chunk hook makes 4 and returns
// offset 5+10 = 15, limit 32 and has_more false. progress adds 10, so the counter ends at 14.
TEST(SolveRecords, CopiedHooksCallTheSameTarget) {
    int calls = 0;
    tav::SolveOptions o;
    o.cancel_check = [&calls] { return ++calls > 1; };
    o.broadcast_hook = [&calls](std::int32_t index, std::uint64_t stride) {
        ++calls;
        return stride * static_cast<std::uint64_t>(index);
    };
    o.dynamic_chunk_hook = [&calls](std::uint64_t offset, std::int32_t limit, bool more,
                                    std::uint64_t available, const tav::ModelIdentity&) {
        ++calls;
        return tav::DynamicChunkDecision{offset + available, limit, !more};
    };
    o.progress_callback = [&calls](const tav::SolveProgressEvent& event) {
        calls += static_cast<int>(event.processed_chunks);
    };

    const tav::SolveOptions copy = o;
    EXPECT_FALSE(copy.cancel_check());
    EXPECT_TRUE(o.cancel_check());
    EXPECT_EQ(copy.broadcast_hook(9, 4), 36u);
    const tav::DynamicChunkDecision d = copy.dynamic_chunk_hook(5, 32, true, 10, tav::ModelIdentity{});
    EXPECT_EQ(d.offset, 15u);
    EXPECT_EQ(d.chunk_limit, 32);
    EXPECT_FALSE(d.has_more);
    tav::SolveProgressEvent event;
    event.processed_chunks = 10;
    copy.progress_callback(event);
    EXPECT_EQ(calls, 14);
}

}  // namespace
