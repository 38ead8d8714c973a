/*
 * Tests the search-space planner stage by stage. analyze_search_space sizes each recipe's
 * candidate set: exactly, wrapped to 64 bits, in long double and as log10. It also picks a primary
 * recipe. compute_work_slice then splits the primary recipe's candidates into contiguous inclusive
 * ranges, one per rank, while the other recipes run in full. decode_first_enumeration and
 * decode_primary_slice turn a rank's range into decoded candidates, where candidate indices are
 * 1-based lexicographic ranks and label 0 is the recipe's source kind. When a count passes 64
 * bits, the ranges cover 2^64 - 1 walk positions that are mapped proportionally onto the true
 * count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "candidates.h"
#include "search_space.h"

namespace {

using Labels = std::vector<std::int32_t>;

// Builds a recipe over pickup sites of kind from. The fixed oxidation and trial count matter only
// where the analysis copies them through.
tav::ReadyRecipe recipe_of(std::string from, std::int32_t pickup, std::vector<tav::RecipeModification> mods) {
    tav::ReadyRecipe recipe;
    recipe.from_kind = std::move(from);
    recipe.oxidation = -2.0;
    recipe.random_pickup = pickup;
    recipe.random_pickup_trial = 3;
    recipe.modifications = std::move(mods);
    return recipe;
}

// Four sites with one A and one B, leaving two unchanged X: 4!/(2!·1!·1!) = 12 candidates.
tav::ReadyRecipe four_site_recipe() { return recipe_of("X", 4, {{"A", 1.0, 1}, {"B", 2.0, 1}}); }

// Only the recipes are set, which is all the planner stages read in these tests.
tav::ReadyModel model_of(std::vector<tav::ReadyRecipe> recipes) {
    tav::ReadyModel model;
    model.recipes = std::move(recipes);
    return model;
}

TEST(SearchSpaceAnalysis, FourSiteRecipe) {
    const auto space = tav::analyze_search_space(model_of({four_site_recipe()}));
    ASSERT_EQ(space.entries.size(), 1u);
    const auto& e = space.entries[0];
    EXPECT_EQ(e.from_kind, "X");
    EXPECT_EQ(e.random_pickup, 4);
    EXPECT_EQ(e.random_pickup_trial, 3);
    // 4 picked sites minus one A and one B leaves 2 unchanged.
    EXPECT_EQ(e.unchanged_count, 2);
    ASSERT_EQ(e.assigned_counts.size(), 3u);
    EXPECT_EQ(e.assigned_counts[0].kind, "A");
    EXPECT_EQ(e.assigned_counts[1].kind, "B");
    // The source kind comes last in the assigned counts, after the modifications in their given
    // order.
    EXPECT_EQ(e.assigned_counts[2].kind, "X");
    EXPECT_EQ(e.assigned_counts[2].count, 2);
    EXPECT_EQ(e.jobsize_u64, 12u);
    EXPECT_EQ(e.jobsize_ld, 12.0);
    EXPECT_FALSE(e.jobsize_saturated);
    EXPECT_NEAR(e.candidate_count_log10, std::log10(12.0), 1e-12);
    // The first candidate is the lowest sequence: the labels sorted with the source kind, index 0,
    // in front.
    EXPECT_EQ(e.first_candidate_indices, (Labels{0, 0, 1, 2}));
    EXPECT_EQ(e.first_candidate_labels, (std::vector<std::string>{"X", "X", "A", "B"}));
    EXPECT_EQ(space.primary_recipe_index, 0);
    // With one recipe, the total log size equals that recipe's own.
    EXPECT_EQ(space.total_candidate_count_log10, e.candidate_count_log10);
    // Only the first stage is filled.
    EXPECT_TRUE(space.work_slice.recipe_ranges.empty());
    // -1 marks a stage that has not been computed.
    EXPECT_EQ(space.first_enumeration.recipe_index, -1);
    EXPECT_EQ(space.primary_slice_window.recipe_index, -1);
}

// Expected sizes for a one-recipe model. The name field becomes the test name through the lambda
// passed to the instantiation.
struct SizeCase {
    const char* name;
    tav::ReadyRecipe recipe;
    std::uint64_t jobsize_u64;
    double jobsize_ld;
    bool saturated;
    double log10;
    std::int32_t unchanged;
};

class SearchSpaceSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SearchSpaceSizes, ExactWrappedFloatingAndLogarithmicSizes) {
    const auto& c = GetParam();
    const auto space = tav::analyze_search_space(model_of({c.recipe}));
    const auto& e = space.entries.at(0);
    // For counts past 2^64, the u64 field keeps only the wrapped value, while jobsize_ld and the
    // log keep the true size.
    EXPECT_EQ(e.jobsize_u64, c.jobsize_u64);
    // The sign_bit case C(67, 33) ≈ 1.42e19 still fits in 64 bits yet is flagged, while C(66, 33)
    // ≈ 7.22e18, below 2^63, is not.
    EXPECT_EQ(e.jobsize_saturated, c.saturated);
    // The tolerance is relative to the expected size, so cases expecting 0 are compared exactly.
    EXPECT_NEAR(e.jobsize_ld, c.jobsize_ld, c.jobsize_ld * 1e-13);
    EXPECT_NEAR(e.candidate_count_log10, c.log10, 1e-9);
    EXPECT_EQ(e.unchanged_count, c.unchanged);
}

// In inert_and_vacancy_only, neither modification lowers the unchanged count, so all 3 sites stay
// X and there is one candidate with log10 0. With no sites to pick, the count is 0 and the log is
// 0 rather than minus infinity. In counts_beyond_pickup, 1 + 2 changes exceed the 2 picked sites,
// giving unchanged -1 and count 0. In product_overflows, 40 - 30 leaves 10 unchanged.
INSTANTIATE_TEST_SUITE_P(
    Recipes, SearchSpaceSizes,
    ::testing::Values(SizeCase{"inert_and_vacancy_only", recipe_of("X", 3, {{"vac", 0.0, 2}, {"A", 1.0, 0}}),
                               1, 1.0, false, 0.0, 3},
                      SizeCase{"nothing_to_pick", recipe_of("X", 0, {}), 0, 0.0, false, 0.0, 0},
                      SizeCase{"counts_beyond_pickup", recipe_of("X", 2, {{"A", 1.0, 1}, {"B", 1.0, 2}}), 0,
                               0.0, false, 0.0, -1},
                      SizeCase{"largest_below_2_63", recipe_of("X", 66, {{"A", 1.0, 33}}),
                               7219428434016265740u, 7219428434016265740.0, false,
                               std::log10(7219428434016265740.0), 33},
                      SizeCase{"sign_bit", recipe_of("X", 67, {{"A", 1.0, 33}}), 14226520737620288370u,
                               14226520737620288370.0, true, 19.153098701264405, 34},
                      // C(100, 50) = 100891344545564193334812497256 wraps to a positive value.
                      SizeCase{"wraps_positive", recipe_of("X", 100, {{"A", 1.0, 50}}), 1184508333840160104u,
                               1.00891344545564193e29, true, 29.003853909771717, 50},
                      // 40! / 10!^4 = 4705360871073570227520: every binomial fits, the product does not.
                      SizeCase{"product_overflows",
                               recipe_of("X", 40, {{"A", 1.0, 10}, {"B", 1.0, 10}, {"C", 1.0, 10}}),
                               1441132277634565440u, 4705360871073570227520.0, true,
                               std::log10(4705360871073570227520.0), 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SearchSpaceAnalysis, NoRecipes) {
    const auto space = tav::analyze_search_space(model_of({}));
    EXPECT_TRUE(space.entries.empty());
    // -1 means no primary recipe.
    EXPECT_EQ(space.primary_recipe_index, -1);
    EXPECT_EQ(space.total_candidate_count_log10, 0.0);
    // A default runtime configuration, which yields no ranges when there are no recipes.
    const auto slice = tav::compute_work_slice(space, tav::RuntimeConfig{});
    EXPECT_TRUE(slice.recipe_ranges.empty());
    tav::SearchSpace with_slice = space;
    with_slice.work_slice = slice;
    const auto first = tav::decode_first_enumeration(model_of({}), with_slice);
    EXPECT_EQ(first.recipe_index, -1);
    EXPECT_EQ(first.candidate_index, 0u);
    // Arguments are offset 0, count 5, stride 1, parity true and no scratch lists. Parity stays
    // true because nothing is decoded.
    const auto window = tav::decode_primary_slice(model_of({}), with_slice, 0, 5, 1, false, nullptr, nullptr);
    EXPECT_EQ(window.recipe_index, -1);
    EXPECT_EQ(window.decoded_count, 0u);
    EXPECT_FALSE(window.has_more);
    EXPECT_TRUE(window.parity);
}

TEST(SearchSpaceAnalysis, PrimaryIsTheLargestEarliestOnTies) {
    const auto small = recipe_of("Y", 3, {{"A", 1.0, 1}});
    const auto space = tav::analyze_search_space(model_of({small, four_site_recipe(), four_site_recipe()}));
    // The recipes at indices 1 and 2 tie at 12 candidates, and the earlier one wins.
    EXPECT_EQ(space.primary_recipe_index, 1);
    // The total is the sum of each recipe's log, log10(3 · 12 · 12).
    EXPECT_NEAR(space.total_candidate_count_log10, std::log10(3.0) + 2 * std::log10(12.0), 1e-12);
    // A recipe whose logarithmic size is -1 or below never becomes primary.
    const auto hopeless = recipe_of("Y", 1, {{"A", 1.0, 30}});
    // Thirty changes among one picked site cannot be placed.
    EXPECT_EQ(tav::analyze_search_space(model_of({hopeless})).primary_recipe_index, -1);
}

TEST(SearchSpaceAnalysis, NegativePickupIsALengthError) {
    // A negative pickup throws rather than giving a zero count.
    EXPECT_THROW(tav::analyze_search_space(model_of({recipe_of("X", -2, {})})), std::length_error);
}

// Fills only jobsize_u64 and the primary index, which are what compute_work_slice reads here.
tav::SearchSpace space_of_sizes(std::vector<std::uint64_t> sizes, std::int32_t primary) {
    tav::SearchSpace space;
    for (const auto size : sizes) {
        tav::RecipeSearchSpace e;
        e.jobsize_u64 = size;
        space.entries.push_back(e);
    }
    space.primary_recipe_index = primary;
    return space;
}

// Total candidates, world size, and the expected inclusive [start, end] range for each rank.
struct SliceCase {
    std::uint64_t total;
    std::int32_t world_size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

class WorkSplits : public ::testing::TestWithParam<SliceCase> {};

TEST_P(WorkSplits, RangesPerRank) {
    const auto& c = GetParam();
    const auto space = space_of_sizes({c.total}, 0);
    for (std::int32_t rank = 0; rank < c.world_size; ++rank) {
        // use_mpi is on, with the case's world size and the rank under test.
        const auto slice = tav::compute_work_slice(space, tav::RuntimeConfig{true, c.world_size, rank});
        ASSERT_EQ(slice.recipe_ranges.size(), 1u);
        EXPECT_EQ(slice.recipe_ranges[0].start, c.ranges[rank].first) << rank;
        EXPECT_EQ(slice.recipe_ranges[0].end, c.ranges[rank].second) << rank;
        EXPECT_EQ(slice.rank, rank);
        EXPECT_TRUE(slice.integer_job);
    }
}

// 10 over 4 ranks: 10 = 4·2 + 2, so the first two ranks take 3 each, giving [0,2], [3,5], [6,7],
// [8,9]. 3 over 5: ranks 3 and 4 repeat the last index 2. A zero total gives every rank [0,0]. For
// 2^64 - 1 candidates over 2 ranks, rank 0 takes 2^63 indices and rank 1 the remaining 2^63 - 1.
// Rank 1 ends at 2^64 - 2 without overflowing.
INSTANTIATE_TEST_SUITE_P(
    Splits, WorkSplits,
    ::testing::Values(SliceCase{10, 4, {{0, 2}, {3, 5}, {6, 7}, {8, 9}}},
                      SliceCase{3, 5, {{0, 0}, {1, 1}, {2, 2}, {2, 2}, {2, 2}}},
                      SliceCase{0, 3, {{0, 0}, {0, 0}, {0, 0}}}, SliceCase{7, 1, {{0, 6}}},
                      SliceCase{~std::uint64_t{0},
                                2,
                                {{0, (~std::uint64_t{0}) / 2},
                                 {(~std::uint64_t{0}) / 2 + 1, ~std::uint64_t{0} - 1}}}));

TEST(WorkSplits, SharesCoverEveryCandidateOnceAndDifferByAtMostOne) {
    for (std::uint64_t total = 1; total <= 40; ++total) {
        for (std::int32_t world = 1; world <= 9; ++world) {
            const auto space = space_of_sizes({total}, 0);
            std::uint64_t next = 0;
            std::uint64_t smallest = ~std::uint64_t{0};
            std::uint64_t largest = 0;
            for (std::int32_t rank = 0; rank < world; ++rank) {
                const auto r =
                    tav::compute_work_slice(space, tav::RuntimeConfig{true, world, rank}).recipe_ranges[0];
                ASSERT_LE(r.start, r.end);
                // Ranks below the total own a share; any rank beyond it only repeats the last
                // candidate.
                if (static_cast<std::uint64_t>(rank) < total) {
                    ASSERT_EQ(r.start, next) << total << " " << world << " " << rank;
                    next = r.end + 1;
                    smallest = std::min(smallest, r.end - r.start + 1);
                    largest = std::max(largest, r.end - r.start + 1);
                } else {
                    ASSERT_EQ(r.start, total - 1);  // surplus ranks repeat the last candidate
                    ASSERT_EQ(r.end, total - 1);
                }
            }
            // The shares end exactly at the last index, total - 1, with nothing skipped or
            // repeated.
            ASSERT_EQ(next, total);
            ASSERT_LE(largest - smallest, 1u);
        }
    }
}

TEST(WorkSplits, RankAndWorldAreClampedAndOtherRecipesRunInFull) {
    // Recipe 1, with 12 candidates, is primary. Recipe 2 has size 0 and is marked saturated.
    auto space = space_of_sizes({5, 12, 0}, 1);
    space.entries[2].jobsize_saturated = true;
    const struct {
        std::int32_t world, rank, expected_world, expected_rank;
    } cases[] = {{4, 9, 4, 3}, {4, -3, 4, 0}, {0, 2, 1, 0}, {-5, 0, 1, 0}};
    for (const auto& c : cases) {
        const auto slice = tav::compute_work_slice(space, tav::RuntimeConfig{true, c.world, c.rank});
        EXPECT_EQ(slice.world_size, c.expected_world);
        EXPECT_EQ(slice.rank, c.expected_rank);
        // The saturation flag of any entry, here the non-primary recipe 2, shows up in the slice.
        EXPECT_TRUE(slice.has_saturated_jobsize);
        EXPECT_EQ(slice.primary_recipe_index, 1);
        ASSERT_EQ(slice.recipe_ranges.size(), 3u);
        for (std::int32_t j = 0; j < 3; ++j) EXPECT_EQ(slice.recipe_ranges[j].recipe_index, j);
        // The non-primary recipe 0 covers all its 5 candidates, [0, 4], on every rank.
        EXPECT_EQ(slice.recipe_ranges[0].start, 0u);
        EXPECT_EQ(slice.recipe_ranges[0].end, 4u);
        EXPECT_EQ(slice.recipe_ranges[2].end, 0u);
    }
    // 12 over 4 ranks is 3 each, so rank 3 gets [9, 11].
    const auto last = tav::compute_work_slice(space, tav::RuntimeConfig{true, 4, 3}).recipe_ranges[1];
    EXPECT_EQ(last.start, 9u);
    EXPECT_EQ(last.end, 11u);
}

// Runs analysis and then the work split, leaving the two decode stages to the caller.
tav::SearchSpace planned(const tav::ReadyModel& model, std::int32_t world, std::int32_t rank) {
    tav::SearchSpace space = tav::analyze_search_space(model);
    space.work_slice = tav::compute_work_slice(space, tav::RuntimeConfig{true, world, rank});
    return space;
}

TEST(FirstEnumeration, StartsAtThisRanksFirstCandidate) {
    const auto model = model_of({four_site_recipe()});
    // Rank 1 of 4 over 12 candidates gets [3, 5], and zero-based 3 is 1-based index 4.
    const auto first = tav::decode_first_enumeration(model, planned(model, 4, 1));
    EXPECT_EQ(first.recipe_index, 0);
    EXPECT_EQ(first.candidate_index, 4u);
    // The fourth sequence in order is XXAB, XXBA, XAXB, then XABX.
    EXPECT_EQ(first.candidate_indices, (Labels{0, 1, 2, 0}));
    EXPECT_EQ(first.candidate_labels, (std::vector<std::string>{"X", "A", "B", "X"}));
}

// A window over candidates 3..9 of the four-site recipe (range [2, 8]).
tav::SearchSpace seven_candidate_range(const tav::ReadyModel& model) {
    // Plans the whole range for one rank, then narrows it.
    tav::SearchSpace space = planned(model, 1, 0);
    space.work_slice.recipe_ranges[0].start = 2;
    space.work_slice.recipe_ranges[0].end = 8;
    return space;
}

// Window arguments, the candidate indices expected, and the expected requested offset, next offset
// and has_more.
struct WindowCase {
    std::uint64_t offset;
    std::int32_t count;
    std::uint64_t stride;
    std::vector<std::uint64_t> indices;
    std::uint64_t requested_offset;
    std::uint64_t next_offset;
    bool has_more;
};

class PrimaryWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PrimaryWindows, StridedWindowsOverTheRanksRange) {
    const auto& c = GetParam();
    const auto model = model_of({four_site_recipe()});
    const auto space = seven_candidate_range(model);
    const auto window =
        tav::decode_primary_slice(model, space, c.offset, c.count, c.stride, true, nullptr, nullptr);
    EXPECT_EQ(window.recipe_index, 0);
    EXPECT_EQ(window.available_count, 7u);
    EXPECT_EQ(window.end_index, 9u);
    EXPECT_EQ(window.requested_offset, c.requested_offset);
    // Offsets count from the range start, and the requested offset is clamped to the 7 available
    // before it is added.
    EXPECT_EQ(window.start_index, 3 + c.requested_offset);
    EXPECT_EQ(window.next_offset, c.next_offset);
    EXPECT_EQ(window.has_more, c.has_more);
    EXPECT_EQ(window.decoded_count, c.indices.size());
    // Parity starts true and flips once per decode, so an even number of decodes leaves it true.
    EXPECT_EQ(window.parity, c.indices.size() % 2 == 0);
    ASSERT_EQ(window.candidates.size(), c.indices.size());
    const auto recipe = four_site_recipe();
    for (std::size_t i = 0; i < c.indices.size(); ++i) {
        const auto& entry = window.candidates[i];
        EXPECT_EQ(entry.candidate_index, c.indices[i]);
        EXPECT_EQ(entry.candidate_indices, tav::decode_candidate_assignment(recipe, c.indices[i]));
        EXPECT_EQ(entry.candidate_labels, tav::decode_candidate_labels(recipe, c.indices[i]));
    }
}

// The poll comes before each candidate, changes nothing it decodes, and
// ends the decode where it throws.
TEST(PrimaryWindowsPoll, IsCalledBeforeEachCandidateAndStopsTheDecodeByThrowing) {
    const auto model = model_of({four_site_recipe()});
    const auto space = seven_candidate_range(model);
    // Offsets 0, 2, 4 and 6 fit inside 7, so four candidates are decoded and the poll runs four
    // times.
    const auto plain = tav::decode_primary_slice(model, space, 0, 5, 2, true, nullptr, nullptr);
    int polls = 0;
    const auto polled = tav::decode_primary_slice(model, space, 0, 5, 2, true, nullptr, nullptr,
                                                  [&polls] { ++polls; });
    EXPECT_EQ(polls, 4);
    ASSERT_EQ(polled.candidates.size(), plain.candidates.size());
    for (std::size_t i = 0; i < plain.candidates.size(); ++i) {
        EXPECT_EQ(polled.candidates[i].candidate_index, plain.candidates[i].candidate_index);
        EXPECT_EQ(polled.candidates[i].candidate_indices, plain.candidates[i].candidate_indices);
        EXPECT_EQ(polled.candidates[i].candidate_labels, plain.candidates[i].candidate_labels);
    }
    EXPECT_EQ(polled.next_offset, plain.next_offset);
    EXPECT_EQ(polled.parity, plain.parity);

    polls = 0;
    // The throw at the second poll leaves the call, and no later poll runs.
    EXPECT_THROW(tav::decode_primary_slice(model, space, 0, 5, 2, true, nullptr, nullptr,
                                           [&polls] {
                                               if (++polls == 2) throw std::runtime_error("stop");
                                           }),
                 std::runtime_error);
    EXPECT_EQ(polls, 2);
}

// For offset 0, count 5, stride 2, the offsets 0, 2, 4 and 6 give candidates 3, 5, 7 and 9; the
// next offset clamps to 7 and nothing remains. Count 3 stops at next offset 6, below 7, so more
// remain. For offset 2, count 2, the window decodes 5 and 6, leaving next offset 4. For offset 5,
// stride 100, only offset 5 fits, and the next offset clamps from 105 to 7. Offset 9 is clamped to
// 7. A zero or negative count decodes nothing, keeps the offset and reports more.
INSTANTIATE_TEST_SUITE_P(
    Windows, PrimaryWindows,
    ::testing::Values(WindowCase{0, 5, 2, {3, 5, 7, 9}, 0, 7, false},
                      WindowCase{0, 3, 2, {3, 5, 7}, 0, 6, true},
                      WindowCase{0, 10, 0, {3, 4, 5, 6, 7, 8, 9}, 0, 7, false},  // stride 0 is 1
                      WindowCase{2, 2, 1, {5, 6}, 2, 4, true}, WindowCase{5, 4, 100, {8}, 5, 7, false},
                      WindowCase{9, 3, 1, {}, 7, 7, false},  // offset beyond the range
                      WindowCase{1, 0, 1, {}, 1, 1, true}, WindowCase{1, -4, 1, {}, 1, 1, true}));

TEST(PrimaryWindows, ScratchListsAlternateAcrossWindows) {
    // Range over all 12 candidates of the four-site recipe, one rank.
    const auto model = model_of({four_site_recipe()});
    // One rank, so its range spans all 12 candidates.
    const auto space = planned(model, 1, 0);
    Labels a;
    Labels b{7, 7};  // wrong length: replaced by a copy of the first list
    std::uint64_t offset = 0;
    bool parity = true;
    std::vector<std::uint64_t> seen;
    std::uint64_t windows = 0;
    do {
        // The offset and parity returned by each window feed the next call, along with the same
        // two scratch lists.
        const auto w = tav::decode_primary_slice(model, space, offset, 3, 1, parity, &a, &b);
        for (const auto& entry : w.candidates) {
            EXPECT_EQ(entry.candidate_indices,
                      tav::decode_candidate_assignment(model.recipes[0], entry.candidate_index));
            seen.push_back(entry.candidate_index);
        }
        // The last decode of each parity is left in its list.
        const auto& last = w.candidates.back();
        EXPECT_EQ(w.parity ? b : a, last.candidate_indices);
        // Parity flips once per decode, so only an odd decode count changes it across a window.
        EXPECT_EQ(w.parity, w.decoded_count % 2 == 1 ? !parity : parity);
        offset = w.next_offset;
        parity = w.parity;
        ++windows;
        // has_more ends the loop; the limit of 10 windows only guards against a loop that never
        // ends.
        if (!w.has_more) break;
    } while (windows < 10);
    // 12 candidates at 3 per window.
    EXPECT_EQ(windows, 4u);
    // Indices are 1-based and each is decoded once.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_TRUE(parity);  // twelve flips from true
}

TEST(PrimaryWindows, SurplusRankAndEmptySpaceDecodeOneCandidate) {
    // More ranks than candidates: rank 4 of 5 over 3 candidates repeats candidate 3.
    const auto three = recipe_of("X", 3, {{"A", 1.0, 1}});
    const auto model = model_of({three});
    // Rank 4 is a surplus rank, so although 8 candidates are asked for, only one is decoded.
    const auto w = tav::decode_primary_slice(model, planned(model, 5, 4), 0, 8, 1, true, nullptr, nullptr);
    ASSERT_EQ(w.candidates.size(), 1u);
    EXPECT_EQ(w.candidates[0].candidate_index, 3u);
    // The three sequences in order are XXA, XAX and AXX, so the third is {1, 0, 0}.
    EXPECT_EQ(w.candidates[0].candidate_indices, (Labels{1, 0, 0}));
}

// 100 sites of which 50 change: C(100, 50), about 1e29, wraps in 64 bits.
tav::ReadyRecipe half_of_hundred() { return recipe_of("X", 100, {{"A", 1.0, 50}}); }

// 128 sites, one of each of 128 labels: 128!, whose wrapped count is 0.
tav::ReadyRecipe all_distinct_128() {
    std::vector<tav::RecipeModification> mods;
    // 127 single changes plus one unchanged X make 128 distinct labels. 128! has far more than 64
    // factors of two, so its value modulo 2^64 is 0.
    for (int k = 1; k < 128; ++k) mods.push_back({"K" + std::to_string(k), 1.0, 1});
    return recipe_of("X", 128, mods);
}

// The number of walk positions used when a count passes 64 bits.
constexpr std::uint64_t kAllPositions = std::numeric_limits<std::uint64_t>::max();

// The walk position (from 0) at a fraction of all positions.
std::uint64_t position_at(long double fraction) {
    // The multiply is done in long double, and the result is truncated toward zero.
    return static_cast<std::uint64_t>(fraction * static_cast<long double>(kAllPositions));
}

TEST(PrimaryWindows, CountPastSixtyFourBitsIsWalkedOverItsTrueSize) {
    for (const auto& recipe : {half_of_hundred(), all_distinct_128()}) {
        const auto model = model_of({recipe});
        for (const std::int32_t world : {1, 3}) {
            std::uint64_t covered = 0;
            for (std::int32_t rank = 0; rank < world; ++rank) {
                const auto space = planned(model, world, rank);
                // Both counts exceed 64 bits, so the walk is planned over positions, not candidate
                // numbers.
                EXPECT_TRUE(space.entries[0].jobsize_beyond_u64);
                const auto& range = space.work_slice.recipe_ranges[0];
                EXPECT_EQ(range.start, covered);
                covered = range.end + 1;
                // Each rank's share is within one position of an equal split.
                EXPECT_NEAR(static_cast<double>(range.end - range.start + 1),
                            static_cast<double>(kAllPositions) / world, 1.0);
            }
            // Together the ranges cover positions 0 through 2^64 - 2, whatever the true count.
            EXPECT_EQ(covered, kAllPositions);
        }
    }
}

// A candidate of C(100, 50) begins with the source label exactly when its
// rank is at most C(99, 49), half of all; a candidate of 128! begins with
// label k when its rank lies in the k-th 128th. So the first label of the
// candidate a position decodes shows where in the whole space it lies.
TEST(PrimaryWindows, PositionsDecodeAtTheirProportionalRank) {
    const auto half = model_of({half_of_hundred()});
    const auto distinct = model_of({all_distinct_128()});
    const auto half_space = planned(half, 1, 0);
    const auto distinct_space = planned(distinct, 1, 0);
    // Decodes the single candidate at a fraction of all positions and returns its first label
    // index.
    const auto first_label = [](const tav::ReadyModel& model, const tav::SearchSpace& space, long double f) {
        const auto w = tav::decode_primary_slice(model, space, position_at(f), 1, 1, true, nullptr, nullptr);
        EXPECT_EQ(w.candidates.size(), 1u);
        return w.candidates.at(0).candidate_indices.at(0);
    };
    // Just below half of all positions the first label is X; just above, A.
    EXPECT_EQ(first_label(half, half_space, 0.49L), 0);
    EXPECT_EQ(first_label(half, half_space, 0.51L), 1);
    for (const int k : {0, 1, 40, 127}) {
        // The middle of the k-th 128th of all positions decodes to a candidate starting with label
        // k.
        EXPECT_EQ(first_label(distinct, distinct_space, (k + 0.5L) / 128), k) << k;
    }

    // Evenly strided positions leave about one leading source label on
    // average (the mean run of a random half-and-half sequence), where the
    // wrapped walk kept 27 or more.
    const std::uint64_t stride = kAllPositions / 400;
    // Positions start at half a stride, so each of the 400 samples lies mid-bin; stride = (2^64 -
    // 1)/400.
    const auto w =
        tav::decode_primary_slice(half, half_space, stride / 2, 400, stride, true, nullptr, nullptr);
    ASSERT_EQ(w.candidates.size(), 400u);
    double leading = 0.0;
    for (const auto& entry : w.candidates) {
        // Every decoded candidate keeps exactly the 50 A that the recipe asks for.
        EXPECT_EQ(std::count(entry.candidate_indices.begin(), entry.candidate_indices.end(), 1), 50);
        const auto run = std::find(entry.candidate_indices.begin(), entry.candidate_indices.end(), 1);
        leading += static_cast<double>(run - entry.candidate_indices.begin());
    }
    EXPECT_LT(leading / 400, 1.5);
    EXPECT_GT(leading / 400, 0.6);

    // The first enumeration of a rank decodes its first position alike.
    const auto second_half = planned(half, 2, 1);
    // Rank 1 of 2 starts at the middle of the walk; its first enumeration must equal the window at
    // offset 0.
    const auto first = tav::decode_first_enumeration(half, second_half);
    const auto w2 = tav::decode_primary_slice(half, second_half, 0, 1, 1, true, nullptr, nullptr);
    EXPECT_EQ(first.candidate_index, w2.candidates.at(0).candidate_index);
    EXPECT_EQ(first.candidate_indices, w2.candidates.at(0).candidate_indices);
}

TEST(PrimaryWindows, SaturatedCountThatFitsSixtyFourBitsKeepsItsNumbering) {
    // C(67, 33) lies between 2^63 and 2^64: the walk numbers its candidates.
    const auto model = model_of({recipe_of("X", 67, {{"A", 1.0, 33}})});
    // Rank 2 of 3, so the range ends at the last candidate.
    const auto space = planned(model, 3, 2);
    EXPECT_TRUE(space.work_slice.has_saturated_jobsize);
    EXPECT_FALSE(space.entries[0].jobsize_beyond_u64);
    // The last range ends at the count minus one, which shows candidates keep their true numbering
    // here.
    EXPECT_EQ(space.work_slice.recipe_ranges[0].end, 14226520737620288370u - 1);
    // Four decodes spread 1000003 positions apart.
    const auto w = tav::decode_primary_slice(model, space, 0, 4, 1000003, true, nullptr, nullptr);
    ASSERT_EQ(w.candidates.size(), 4u);
    for (const auto& entry : w.candidates) {
        EXPECT_EQ(std::count(entry.candidate_indices.begin(), entry.candidate_indices.end(), 1), 33);
        // Each decoded candidate equals the direct decode of its own index, so indices here are
        // candidate numbers, not scaled positions.
        EXPECT_EQ(entry.candidate_indices,
                  tav::decode_candidate_assignment(model.recipes[0], entry.candidate_index));
    }
}

}  // namespace
