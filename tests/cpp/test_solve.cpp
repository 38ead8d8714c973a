#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "canonical_models.h"
#include "ewald.h"
#include "interrupt_throttle.h"
#include "number_text.h"
#include "runtime_error_text.h"
#include "solve.h"
#include "solve_chunks.h"
#include "solve_fixtures.h"
#include "swap_loop.h"

namespace {

using namespace solve_fixtures;

// 8 Mg sites, 2 Li and 2 Al: 8!/(4!·2!·2!) = 420 candidates.
tav::ReadyModel lithium_aluminium_420() {
    return with_recipes(magnesia(2, 1, 1), {lithium_aluminium(8, 2, 2)});
}

// 4 Mg sites with Li and Al (12) and 4 O sites with F and N (12): 144.
tav::ReadyModel two_recipes_144() {
    return with_recipes(magnesia(), {lithium_aluminium(4, 1, 1), fluorine_nitrogen(4, 1, 1)});
}

tav::SolveInput input_for(tav::ReadyModel ready) {
    tav::SolveInput input;
    input.ready = std::move(ready);
    return input;
}

// The running index delta of a time budget that no run of the tests reaches:
// ctest stops a test after 600 s. Loops under it end by their chunk count or
// their range, whatever the machine's pace.
constexpr std::int64_t kUnreachedBudgetDelta = -600;

std::string energy_line(const tav::ReadyModel& ready) {
    const auto e = tav::compute_ewald_energy(ready, 1, 8.0);
    return tav::format_energy_line(e.rg_find_factor, e.total, e.n_sites, " *single_config");
}

std::vector<std::uint64_t> entry_indices(const tav::SolveResult& r) {
    std::vector<std::uint64_t> out;
    for (const auto& e : r.window_evaluation.entries) out.push_back(e.candidate_index);
    return out;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t step, std::size_t n) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(first + step * i);
    return out;
}

std::vector<std::string> lines_with(const tav::SolveResult& r, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : r.messages) {
        if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
}

bool has_line(const tav::SolveResult& r, const std::string& text) {
    return std::find(r.messages.begin(), r.messages.end(), text) != r.messages.end();
}

// The lines from the first one that begins with `prefix`, up to `count` of them.
std::vector<std::string> lines_from(const tav::SolveResult& r, const std::string& prefix, std::size_t count) {
    auto it = std::find_if(r.messages.begin(), r.messages.end(),
                           [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    std::vector<std::string> out;
    for (; it != r.messages.end() && out.size() < count; ++it) out.push_back(*it);
    return out;
}

TEST(SolveDriver, DefaultOptionsScoreOneChunkOf32ThenAtMostTwoSwaps) {
    const tav::ReadyModel ready = lithium_aluminium_420();
    const tav::SolveResult r = tav::solve(input_for(ready));

    EXPECT_EQ(entry_indices(r), range(1, 1, 32));
    const auto& loop = r.local_enumeration_loop;
    EXPECT_EQ(loop.processed_chunks, 1);
    EXPECT_EQ(loop.processed_candidates, 32u);
    EXPECT_EQ(loop.chunk_limit, 32);
    EXPECT_EQ(loop.next_offset, 32u);
    EXPECT_TRUE(loop.has_more);

    double lo = r.window_evaluation.entries[0].energy, hi = lo;
    for (const auto& e : r.window_evaluation.entries) {
        lo = std::min(lo, e.energy);
        hi = std::max(hi, e.energy);
    }
    const std::vector<std::string> expected{
        "[SOLVE] single-configuration shared-Ewald path reached",
        energy_line(ready),
        "[SOLVE] primary_recipe_index=0",
        "[SOLVE] primary_slice=1:420",
        "[SOLVE] first_enumeration_index=1",
        "[SOLVE] primary_slice_window_size=32",
        "[SOLVE] primary_slice_available=420",
        "[SOLVE] primary_slice_decoded=32",
        "[SOLVE] primary_slice_offset=0",
        "[SOLVE] primary_slice_next_offset=32",
        "[SOLVE] primary_slice_has_more=true",
        "[SOLVE] local_loop_exhaust_all=false",
        "[SOLVE] local_chunks_processed=1",
        "[SOLVE] local_candidates_processed=32",
        "[SOLVE] local_loop_next_offset=32",
        "[SOLVE] local_loop_has_more=true",
        "[SOLVE] local_reduce_rank=0",
        "[SOLVE] local_reduce_world_size=1",
        "[SOLVE] enumeration_local_min=" + tav::format_fixed(lo, 6),
        "[SOLVE] enumeration_local_max=" + tav::format_fixed(hi, 6),
        "[SOLVE] enumeration_local_count=32",
        "[SOLVE] enumeration_incremental_mEwald=true",
        // The first candidate is the cache's own structure (a full
        // evaluation); each of the 31 others changes charges.
        "[SOLVE] enumeration_mEwald_diff_evaluations=31",
        "[SOLVE] enumeration_mEwald_real_updates=31",
        "[SOLVE] enumeration_mEwald_recip_updates=31",
        "[SOLVE] swap_loop_enabled=true mode=1 max_swap=2",
        "[SOLVE] swap_seeded_from_window=true",
        "[SOLVE] swap_seeded_from_external=false",
        "[SOLVE] swap_seed_source=1",
    };
    ASSERT_GE(r.messages.size(), expected.size() + 7);
    EXPECT_EQ(std::vector<std::string>(r.messages.begin(), r.messages.begin() + expected.size()), expected);
    const std::vector<std::string> tail(r.messages.begin() + expected.size(), r.messages.end());
    ASSERT_EQ(tail.size(), 7u);
    EXPECT_TRUE(std::regex_match(tail[0], std::regex(R"(\[SOLVE\] swap_initial_e=-?\d+\.\d{6})"))) << tail[0];
    EXPECT_TRUE(std::regex_match(tail[1], std::regex(R"(\[SOLVE\] swap_final_e=-?\d+\.\d{6})"))) << tail[1];
    EXPECT_TRUE(std::regex_match(tail[2], std::regex(R"(\[SOLVE\] de_min_swap=-?\d+\.\d{6})"))) << tail[2];
    std::smatch count;
    ASSERT_TRUE(std::regex_match(tail[3], count, std::regex(R"(\[SOLVE\] swap_count=(\d+))"))) << tail[3];
    EXPECT_LE(std::stoi(count[1]), 2);
    EXPECT_EQ(tail[4].rfind("[SWAP] verify rg=1 chop=8 incremental=", 0), 0u) << tail[4];
    EXPECT_TRUE(std::regex_match(tail[5], std::regex(R"(\[SOLVE\] swap_stopped_by_max_swap=(true|false))")));
    EXPECT_TRUE(
        std::regex_match(tail[6], std::regex(R"(\[SOLVE\] swap_stopped_by_no_improvement=(true|false))")));
    EXPECT_EQ(r.local_reduction.local_swap_count, std::stoi(count[1]));
}

// Exhausting the range scores every candidate once; the extremes are those
// of full Ewald sums over an enumeration that does not use the decoder.
struct ExhaustCase {
    const char* name;
    tav::ReadyModel (*model)();
    std::int32_t chunk;
    std::uint64_t exact_count;
    bool save_memory;
};

class ExhaustAll : public ::testing::TestWithParam<ExhaustCase> {};

TEST_P(ExhaustAll, ScoresEveryCandidateOnceAndFindsTheTrueExtremes) {
    const ExhaustCase& c = GetParam();
    tav::SolveInput input = input_for(c.model());
    input.options.enumeration_exhaust_all = true;
    input.options.enumeration_save_memory = c.save_memory;
    input.options.local_enumeration_limit = c.chunk;
    input.options.swap_loop_enabled = false;
    const tav::SolveResult r = tav::solve(input);

    const std::vector<double> energies = brute_force_energies(input.ready);
    ASSERT_EQ(energies.size(), c.exact_count);
    const double lo = *std::min_element(energies.begin(), energies.end());
    const double hi = *std::max_element(energies.begin(), energies.end());

    EXPECT_EQ(r.energy_table.count, c.exact_count);
    EXPECT_EQ(r.summary.global_count_total, c.exact_count);
    EXPECT_EQ(r.local_enumeration_loop.processed_candidates, c.exact_count);
    EXPECT_FALSE(r.local_enumeration_loop.has_more);
    EXPECT_NEAR(r.summary.global_e_min, lo, 1e-9 * std::fabs(lo));
    EXPECT_NEAR(r.summary.global_e_max, hi, 1e-9 * std::fabs(hi));
    EXPECT_EQ(r.best.energy, r.summary.global_e_min);
    EXPECT_EQ(r.best.label, "mgo::best");
    EXPECT_EQ(r.worst.label, "mgo::worst");
    EXPECT_NEAR(full_energy(r.best.structure), lo, 1e-9 * std::fabs(lo));
    EXPECT_NEAR(full_energy(r.worst.structure), hi, 1e-9 * std::fabs(hi));
    EXPECT_TRUE(r.local_reduction.has_samples);
    EXPECT_TRUE(r.local_reduction.local_best_structure_present);
    EXPECT_TRUE(same_sites(r.local_reduction.local_best_structure, r.best.structure));

    if (c.save_memory) {
        EXPECT_TRUE(r.window_evaluation.entries.empty());
    } else {
        ASSERT_EQ(r.window_evaluation.entries.size(), c.exact_count);
        // Every primary candidate appears, each once per combination of the
        // other recipes.
        std::multiset<std::uint64_t> seen;
        for (const auto& e : r.window_evaluation.entries) seen.insert(e.candidate_index);
        const std::uint64_t primaries = r.search_space.entries[0].jobsize_u64;
        for (std::uint64_t i = 1; i <= primaries; ++i)
            EXPECT_EQ(seen.count(i), c.exact_count / primaries) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ExhaustAll,
                         ::testing::Values(ExhaustCase{"one_recipe", lithium_aluminium_420, 7, 420, false},
                                           ExhaustCase{"one_recipe_lean", lithium_aluminium_420, 50, 420,
                                                       true},
                                           ExhaustCase{"two_recipes", two_recipes_144, 5, 144, false},
                                           ExhaustCase{"two_recipes_lean", two_recipes_144, 32, 144, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SolveDriver, ModelWithoutRecipesWritesOnlyTheFirstTwoLinesBeforeTheSwap) {
    const tav::ReadyModel ready = magnesia();
    tav::SolveInput input = input_for(ready);
    input.options.swap_loop_enabled = false;
    const tav::SolveResult quiet = tav::solve(input);
    EXPECT_EQ(quiet.messages,
              (std::vector<std::string>{"[SOLVE] single-configuration shared-Ewald path reached",
                                        energy_line(ready)}));
    EXPECT_EQ(quiet.summary.global_count_total, 0u);
    EXPECT_EQ(quiet.summary.global_e_min, 0.0);
    EXPECT_EQ(quiet.best.label, "mgo::best");
    EXPECT_EQ(quiet.worst.label, "mgo::worst");
    EXPECT_TRUE(same_sites(quiet.best.structure, tav::build_canonical_structure(ready)));
    EXPECT_FALSE(quiet.local_reduction.has_samples);

    // With the default swap phase (a no-op without pools) the summary takes
    // the swap's energy as its one sample.
    const tav::SolveResult r = tav::solve(input_for(ready));
    const std::vector<std::string> swap_lines(r.messages.begin() + 2, r.messages.end());
    ASSERT_EQ(swap_lines.size(), 10u);
    EXPECT_EQ(swap_lines[0], "[SOLVE] swap_loop_enabled=true mode=1 max_swap=2");
    EXPECT_EQ(swap_lines[1], "[SOLVE] swap_seeded_from_window=false");
    EXPECT_EQ(swap_lines[2], "[SOLVE] swap_seeded_from_external=false");
    EXPECT_EQ(swap_lines[3], "[SOLVE] swap_seed_source=0");
    EXPECT_EQ(swap_lines[6], "[SOLVE] de_min_swap=0.000000");
    EXPECT_EQ(swap_lines[7], "[SOLVE] swap_count=0");
    EXPECT_EQ(swap_lines[8], "[SOLVE] swap_stopped_by_max_swap=false");
    EXPECT_EQ(swap_lines[9], "[SOLVE] swap_stopped_by_no_improvement=true");
    EXPECT_EQ(r.summary.global_count_total, 1u);
    EXPECT_EQ(r.summary.global_e_min, r.summary.global_e_max);
    EXPECT_EQ(r.best.label, "mgo::swap_best");
    EXPECT_EQ(r.best.energy, r.summary.global_e_min);
    EXPECT_EQ(r.energy_table.count, 1u);
    EXPECT_TRUE(r.local_reduction.has_samples);
    EXPECT_TRUE(r.local_reduction.local_worst_structure_present);
    EXPECT_EQ(r.worst.label, "mgo::worst");
}

TEST(SolveDriver, FallbackStructureCarriesItsOwnEnergy) {
    // An offset past the range evaluates nothing; the canonical structure
    // (Li and Al placed) differs from the unmodified model.
    const tav::ReadyModel ready = lithium_aluminium_420();
    tav::SolveInput input = input_for(ready);
    input.options.local_enumeration_offset = 1000;
    input.options.swap_loop_enabled = false;
    const tav::SolveResult r = tav::solve(input);

    const tav::Structure canonical = tav::build_canonical_structure(ready);
    const double canonical_energy = full_energy(canonical);
    const double reference = tav::compute_ewald_energy(ready, 1, 8.0).total;
    ASSERT_GT(std::fabs(canonical_energy - reference), 1.0);
    EXPECT_EQ(r.best.label, "mgo::best");
    EXPECT_TRUE(same_sites(r.best.structure, canonical));
    EXPECT_EQ(r.best.energy, canonical_energy);
    EXPECT_EQ(r.worst.label, "mgo::worst");
    EXPECT_TRUE(same_sites(r.worst.structure, canonical));
    EXPECT_EQ(r.worst.energy, canonical_energy);
    EXPECT_FALSE(r.local_reduction.has_samples);
    EXPECT_FALSE(r.local_reduction.local_best_structure_present);
    EXPECT_EQ(r.window_evaluation.local_e_min, 0.0);
    EXPECT_EQ(r.window_evaluation.local_e_max, 0.0);
    EXPECT_EQ(r.search_space.primary_slice_window.requested_offset, 420u);
    // Without candidates or processed combinations the thirteen window lines
    // are left out; the cache lines stay.
    EXPECT_TRUE(lines_with(r, "[SOLVE] primary_slice_window_size=").empty());
    EXPECT_EQ(lines_with(r, "[SOLVE] enumeration_mEwald_diff_evaluations=0").size(), 1u);
}

TEST(SolveDriver, TimeBudgetLoopProbesTwentyTimesThenWalksWithTheChosenStrides) {
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.options.running_index_delta = kUnreachedBudgetDelta;
    input.options.local_enumeration_stride = 1;
    input.options.adaptive_stride_override_9 = 3;
    input.options.adaptive_stride_override_19 = 5;
    input.options.swap_loop_enabled = false;
    const tav::SolveResult r = tav::solve(input);

    // Probes 0 to 9 at offsets 0 to 9; stride 3 from offset 9 + 3 = 12 for
    // probes 10 to 19 (12 to 39); stride 5 from 39 + 5 = 44 for the chunk.
    std::vector<std::uint64_t> expected = range(1, 1, 10);
    for (auto i : range(13, 3, 10)) expected.push_back(i);
    for (auto i : range(45, 5, 32)) expected.push_back(i);
    EXPECT_EQ(entry_indices(r), expected);
    EXPECT_EQ(r.local_enumeration_loop.processed_chunks, 21);
    EXPECT_EQ(r.local_enumeration_loop.processed_candidates, 52u);
    EXPECT_EQ(r.search_space.primary_slice_window.decoded_count, 1u);

    ASSERT_GE(r.messages.size(), 5u);
    EXPECT_EQ(r.messages[0], "[SOLVE] legacy_adaptive_running_index=true target_sec=600.000000");
    const std::regex update9(
        R"(\[SOLVE\] adaptive_running_index_update monitoring=9 stride=3 elapsed_sec=\d+\.\d{6} target_sec=600\.000000 cost_model=legacy_secondary_scaled)");
    EXPECT_TRUE(std::regex_match(r.messages[1], update9)) << r.messages[1];
    EXPECT_TRUE(std::regex_match(
        r.messages[2],
        std::regex(
            R"(\[SOLVE\] adaptive_running_index_override monitoring=9 local_stride=\d+ override_stride=3)")))
        << r.messages[2];
    EXPECT_EQ(
        r.messages[3].rfind("[SOLVE] adaptive_running_index_update monitoring=19 stride=5 elapsed_sec=", 0),
        0u);
    EXPECT_EQ(r.messages[4].rfind("[SOLVE] adaptive_running_index_override monitoring=19 local_stride=", 0),
              0u);
    EXPECT_EQ(r.messages[5], "[SOLVE] single-configuration shared-Ewald path reached");
}

TEST(SolveDriver, StrideJumpPastTheRangeSaturatesInsteadOfWrapping) {
    // 9 + (2^64 - 1) would wrap to 8 and score candidate 9 again.
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.options.running_index_delta = kUnreachedBudgetDelta;
    input.options.adaptive_stride_override_9 = std::numeric_limits<std::uint64_t>::max();
    input.options.swap_loop_enabled = false;
    const tav::SolveResult r = tav::solve(input);
    EXPECT_EQ(entry_indices(r), range(1, 1, 10));
    EXPECT_FALSE(r.local_enumeration_loop.has_more);
    EXPECT_TRUE(lines_with(r, "[SOLVE] adaptive_time_budget_reached").empty());
}

TEST(SolveDriver, SaturatedCountRunsTheAutomaticBudgetLoop) {
    // 72 Mg sites with 24 Li and 24 Al: 72!/(24!)^3, about 2e32 candidates.
    tav::SolveInput input = input_for(with_recipes(magnesia(3, 3, 2), {lithium_aluminium(72, 24, 24)}));
    input.options.swap_loop_enabled = false;
    const tav::SolveResult r = tav::solve(input);
    ASSERT_TRUE(r.search_space.work_slice.has_saturated_jobsize);
    ASSERT_GE(r.messages.size(), 3u);
    EXPECT_EQ(r.messages[0], "[SOLVE] legacy_adaptive_running_index=true target_sec=3600.000000");
    EXPECT_EQ(r.messages[1],
              "[SOLVE] legacy_long_double_auto_adaptive=true target_sec=3600.000000 initial_stride=1");
    const auto updates = lines_with(r, "[SOLVE] adaptive_running_index_update monitoring=");
    ASSERT_EQ(updates.size(), 2u);
    for (const auto& u : updates) {
        EXPECT_NE(u.find("target_sec=3600.000000 cost_model=legacy_secondary_fixed10"), std::string::npos)
            << u;
    }
    EXPECT_GE(r.local_enumeration_loop.processed_chunks, 20);
    EXPECT_EQ(r.local_enumeration_loop.processed_chunks, 21);
}

// The leading sites of a primary candidate that keep the source label.
std::size_t unchanged_lead(const std::vector<std::int32_t>& labels) {
    return static_cast<std::size_t>(
        std::find_if(labels.begin(), labels.end(), [](std::int32_t l) { return l != 0; }) - labels.begin());
}

TEST(SolveDriver, CountPastSixtyFourBitsIsSampledAcrossTheWholeSpace) {
    // 100 Mg sites of which 50 become Ca: C(100, 50), about 1e29, whose
    // wrapped count kept the walk within its first 1e-11, every candidate
    // keeping its first 27 or more sites.
    tav::SolveInput input =
        input_for(with_recipes(magnesia(5, 5, 1), {recipe("Mg", 2.0, 100, {{"Ca", 2.0, 50}})}));
    input.options.running_index_delta = kUnreachedBudgetDelta;
    // Chunks after probe 19 a 400th of all positions apart.
    input.options.adaptive_stride_override_19 = std::numeric_limits<std::uint64_t>::max() / 400;
    input.options.local_enumeration_max_chunks = 10;
    input.options.swap_loop_enabled = false;
    const tav::SolveResult r = tav::solve(input);
    EXPECT_EQ(r.search_space.primary_slice_window.available_count, std::numeric_limits<std::uint64_t>::max());
    const auto& entries = r.window_evaluation.entries;
    ASSERT_EQ(entries.size(), 20u + 10u * 32u);
    // A random candidate keeps about one leading source label.
    double lead = 0.0;
    for (std::size_t i = 20; i < entries.size(); ++i)
        lead += static_cast<double>(unchanged_lead(entries[i].candidate_indices));
    EXPECT_LT(lead / 320.0, 1.5);
    EXPECT_TRUE(r.local_enumeration_loop.has_more);
}

TEST(SolveDriver, CountWhoseWrappedValueIsZeroIsWalkedAcrossTheWholeSpace) {
    // 128 Mg sites, each given a kind of its own: 128!, which is 0 modulo
    // 2^64; the walk took that for one candidate and an exhausted space.
    std::vector<tav::RecipeModification> kinds;
    for (int k = 1; k < 128; ++k) kinds.push_back({"K" + std::to_string(k), 2.0, 1});
    tav::SolveInput input = input_for(with_recipes(magnesia(4, 4, 2), {recipe("Mg", 2.0, 128, kinds)}));
    // The loop ends after its probes and one chunk. Each probe asks the
    // cancel check twice, and every ask sleeps 5 ms, so that a probe measures
    // at least 10 ms however fast the machine: the stride is at least
    // (2^64 - 1) · 10 ms / 600 s, about 3e14.
    input.options.running_index_delta = kUnreachedBudgetDelta;
    input.options.enumeration_save_memory = true;
    input.options.swap_loop_enabled = false;
    input.options.cancel_check = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return false;
    };
    const tav::SolveResult r = tav::solve(input);
    EXPECT_EQ(r.search_space.entries[0].jobsize_u64, 0u);
    EXPECT_EQ(r.search_space.primary_slice_window.available_count, std::numeric_limits<std::uint64_t>::max());
    // The 20 probes and the chunk of 32 after them, with the space still open.
    EXPECT_EQ(r.local_enumeration_loop.processed_candidates, 52u);
    EXPECT_TRUE(r.local_enumeration_loop.has_more);
    const auto updates = lines_with(r, "[SOLVE] adaptive_running_index_update monitoring=19 stride=");
    ASSERT_EQ(updates.size(), 1u);
    // A stride above 10^14: the walk's positions span every 64-bit position.
    EXPECT_GE(updates[0].find(" elapsed_sec") - updates[0].find("stride=") - 7, 15u) << updates[0];
}

TEST(SolveDriver, SwapPhaseWithoutExchangesKeepsTheBest) {
    // 24 Mg sites with 2 Li: the enumeration of all 276 candidates ends at
    // the global minimum, from which no exchange improves, and the swap's
    // full energy of that structure lies a rounding error below the
    // enumeration's.
    const tav::ReadyModel ready = with_recipes(magnesia(3, 2, 1), {lithium_aluminium(24, 2, 0)});
    tav::SolveInput input = input_for(ready);
    input.options.enumeration_exhaust_all = true;
    input.options.enumeration_save_memory = true;
    const tav::SolveResult r = tav::solve(input);
    ASSERT_EQ(r.energy_table.count, 276u);
    ASSERT_EQ(r.local_reduction.local_swap_count, 0);
    tav::SwapLoopOptions from_best;
    from_best.max_swap = input.options.max_swap;
    from_best.starting_sites = r.best.structure.sites;
    const double swap_energy = tav::compute_swap_loop(ready, from_best).final_total_energy;
    ASSERT_LT(swap_energy, r.energy_table.min_e)
        << "the fixture's swap energy no longer rounds below the best";
    EXPECT_EQ(r.best.label, "mgo::best");
    EXPECT_EQ(r.best.energy, r.energy_table.min_e);
    EXPECT_EQ(r.summary.global_e_min, r.energy_table.min_e);
    EXPECT_EQ(r.local_reduction.local_e_min, r.energy_table.min_e);
}

TEST(SolveDriver, SwapPhaseThatImprovesReplacesTheBest) {
    // 32 Mg sites with 2 Li and 2 Al: the first 32 candidates cluster the
    // dopants on the last sites, and two swaps spread them.
    const tav::SolveResult r =
        tav::solve(input_for(with_recipes(magnesia(2, 2, 2), {lithium_aluminium(32, 2, 2)})));
    ASSERT_LT(r.best.energy, r.energy_table.min_e) << "the fixture's swap phase no longer improves";
    EXPECT_EQ(r.best.label, "mgo::swap_best");
    EXPECT_EQ(r.summary.global_e_min, r.best.energy);
    EXPECT_EQ(r.local_reduction.local_e_min, r.best.energy);
    EXPECT_NEAR(full_energy(r.best.structure), r.best.energy, 1e-12 * std::fabs(r.best.energy));
    EXPECT_TRUE(same_sites(r.local_reduction.local_best_structure, r.best.structure));
    // The enumeration's own extremes and tables stay.
    EXPECT_EQ(r.energy_table.count, 32u);
    EXPECT_EQ(r.local_reduction.local_e_max, r.window_evaluation.local_e_max);
    EXPECT_EQ(r.summary.global_count_total, 32u);
}

struct SeedCase {
    std::int32_t source;
    bool external_sites;
    const char* seed_line;
    const char* window_line;
    const char* external_line;
};

class SwapSeeds : public ::testing::TestWithParam<SeedCase> {};

TEST_P(SwapSeeds, PickTheStartOfTheSwapPhase) {
    const SeedCase& c = GetParam();
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.options.swap_loop_seed_source = c.source;
    if (c.external_sites)
        input.options.swap_loop_starting_sites = tav::build_canonical_structure(input.ready).sites;
    const tav::SolveResult r = tav::solve(input);
    const auto lines = lines_from(r, "[SOLVE] swap_loop_enabled=", 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], c.window_line);
    EXPECT_EQ(lines[2], c.external_line);
    EXPECT_EQ(lines[3], c.seed_line);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SwapSeeds,
    ::testing::Values(SeedCase{1, false, "[SOLVE] swap_seed_source=1", "[SOLVE] swap_seeded_from_window=true",
                               "[SOLVE] swap_seeded_from_external=false"},
                      SeedCase{2, false, "[SOLVE] swap_seed_source=2", "[SOLVE] swap_seeded_from_window=true",
                               "[SOLVE] swap_seeded_from_external=false"},
                      // An external start that is empty never falls back to best or worst.
                      SeedCase{3, false, "[SOLVE] swap_seed_source=0",
                               "[SOLVE] swap_seeded_from_window=false",
                               "[SOLVE] swap_seeded_from_external=false"},
                      SeedCase{3, true, "[SOLVE] swap_seed_source=3", "[SOLVE] swap_seeded_from_window=false",
                               "[SOLVE] swap_seeded_from_external=true"},
                      SeedCase{7, false, "[SOLVE] swap_seed_source=0",
                               "[SOLVE] swap_seeded_from_window=false",
                               "[SOLVE] swap_seeded_from_external=false"}));

TEST(SolveDriver, WorstSeedStartsTheSwapFromTheWorstStructure) {
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.options.swap_loop_seed_source = 2;
    input.options.max_swap = 1;
    const tav::SolveResult r = tav::solve(input);
    const auto initial = lines_with(r, "[SOLVE] swap_initial_e=");
    ASSERT_EQ(initial.size(), 1u);
    EXPECT_EQ(initial[0], "[SOLVE] swap_initial_e=" + tav::format_fixed(r.window_evaluation.local_e_max, 6));
}

struct HookCall {
    std::uint64_t offset;
    std::int32_t limit;
    bool has_more;
    std::uint64_t available;
};

TEST(SolveDriver, SchedulerHookDecidesWhereEachChunkStarts) {
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.runtime.world_size = 2;
    input.runtime.rank = 1;
    input.options.mpi_dynamic_chunking = true;
    input.options.mpi_chunk_min = 1;
    input.options.enumeration_exhaust_all = true;
    input.options.swap_loop_enabled = false;
    std::vector<HookCall> calls;
    const std::vector<tav::DynamicChunkDecision> decisions{{5, 3, true}, {100, 2, true}, {0, 0, false}};
    input.options.dynamic_chunk_hook = [&](std::uint64_t offset, std::int32_t limit, bool more,
                                           std::uint64_t available, const tav::ModelIdentity&) {
        calls.push_back({offset, limit, more, available});
        return decisions.at(calls.size() - 1);
    };
    const tav::SolveResult r = tav::solve(input);

    EXPECT_EQ(entry_indices(r), (std::vector<std::uint64_t>{6, 7, 8, 101, 102}));
    ASSERT_EQ(calls.size(), 3u);
    // The whole recipe is this rank's range: the scheduler splits it.
    for (const auto& c : calls) EXPECT_EQ(c.available, 420u);
    EXPECT_EQ(calls[0].offset, 0u);
    EXPECT_EQ(calls[0].limit, 32);
    EXPECT_EQ(calls[1].offset, 8u);
    EXPECT_EQ(calls[1].limit, 3);
    EXPECT_EQ(calls[2].offset, 102u);
    EXPECT_EQ(calls[2].limit, 2);
    EXPECT_EQ(r.search_space.work_slice.world_size, 1);
    EXPECT_EQ(r.local_enumeration_loop.chunk_limit, 1);
    EXPECT_FALSE(r.local_enumeration_loop.has_more);
    EXPECT_EQ(r.local_reduction.world_size, 2);
    EXPECT_EQ(r.local_reduction.rank, 1);
    EXPECT_EQ(
        r.messages[0],
        "[SOLVE] mpi_dynamic_chunking=true chunk_min=1 chunk_max=20000 heartbeat=16 (scheduler hook enabled)");
}

// A limit below 1 ends the loop, whatever its sign: only the decision's
// refusal raises the error of ranks that disagree.
TEST(SolveDriver, SchedulerLimitBelowOneEndsTheLoopAndOnlyARefusalRaises) {
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.runtime.world_size = 2;
    input.options.mpi_dynamic_chunking = true;
    input.options.enumeration_exhaust_all = true;
    input.options.swap_loop_enabled = false;
    for (const std::int32_t limit : {0, -1, -3, std::numeric_limits<std::int32_t>::min()}) {
        input.options.dynamic_chunk_hook = [limit](auto, auto, auto, auto, const auto&) {
            return tav::DynamicChunkDecision{7, limit, true};
        };
        const tav::SolveResult r = tav::solve(input);
        EXPECT_EQ(r.local_enumeration_loop.processed_chunks, 0) << limit;
        EXPECT_EQ(r.local_enumeration_loop.chunk_limit, 1) << limit;
        EXPECT_FALSE(r.local_enumeration_loop.has_more) << limit;
        EXPECT_TRUE(r.window_evaluation.entries.empty()) << limit;
    }
    input.options.dynamic_chunk_hook = [](auto, auto, auto, auto, const auto&) {
        return tav::DynamicChunkDecision{0, 32, true, "the ranks were given different models"};
    };
    EXPECT_EQ(tav_test::runtime_error_text([&] { tav::solve(input); }),
              "the ranks were given different models");
}

TEST(SolveDriver, DynamicChunkingInOneProcessAsksNoHookAndPacesNothing) {
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.options.mpi_dynamic_chunking = true;
    input.options.swap_loop_enabled = false;
    int calls = 0;
    input.options.dynamic_chunk_hook = [&](auto, auto, auto, auto, const auto&) {
        ++calls;
        return tav::DynamicChunkDecision{};
    };
    const tav::SolveResult r = tav::solve(input);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(
        r.messages[0],
        "[SOLVE] mpi_dynamic_chunking=true chunk_min=512 chunk_max=20000 heartbeat=16 (scheduler hook enabled)");
    EXPECT_EQ(r.local_enumeration_loop.processed_candidates, 32u);
}

TEST(SolveDriver, ChunkBoundsBeyondThe32BitRangeAreClampedNotWrapped) {
    // Read as 32 bits, 2^32 + 5 would be 5; clamped, the paced chunk is the
    // whole range.
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.runtime.world_size = 2;
    input.options.mpi_dynamic_chunking = true;
    input.options.mpi_chunk_min = (std::uint64_t{1} << 32) + 5;
    input.options.mpi_chunk_max = std::numeric_limits<std::uint64_t>::max();
    input.options.swap_loop_enabled = false;
    const tav::SolveResult r = tav::solve(input);
    // Rank 0 of two holds candidates 1 to 210.
    EXPECT_EQ(r.local_enumeration_loop.processed_candidates, 210u);
    EXPECT_EQ(r.search_space.primary_slice_window.decoded_count, 210u);
    EXPECT_FALSE(r.local_enumeration_loop.has_more);
}

TEST(SolveDriver, TwoRanksWithStrideOneAtProbe19SkipTheSwapPhase) {
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.runtime.world_size = 2;
    input.options.running_index_delta = kUnreachedBudgetDelta;
    input.options.adaptive_stride_override_19 = 1;
    const tav::SolveResult r = tav::solve(input);
    EXPECT_EQ(r.messages.back(), "[SOLVE] swap_disabled_by_adaptive_stride=true");
    EXPECT_TRUE(lines_with(r, "[SOLVE] swap_loop_enabled=").empty());
}

TEST(SolveDriver, BroadcastHookSetsTheStrideAndZeroMeansOne) {
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.options.running_index_delta = kUnreachedBudgetDelta;
    input.options.swap_loop_enabled = false;
    std::vector<std::int32_t> asked;
    input.options.broadcast_hook = [&](std::int32_t m, std::uint64_t) -> std::uint64_t {
        asked.push_back(m);
        return m == 9 ? 0 : 7;
    };
    const tav::SolveResult r = tav::solve(input);
    EXPECT_EQ(asked, (std::vector<std::int32_t>{9, 19}));
    std::vector<std::uint64_t> expected = range(1, 1, 10);
    for (auto i : range(11, 1, 10)) expected.push_back(i);
    for (auto i : range(27, 7, 32)) expected.push_back(i);
    EXPECT_EQ(entry_indices(r), expected);
    const auto syncs = lines_with(r, "[SOLVE] adaptive_running_index_sync monitoring=");
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        syncs[0],
        std::regex(
            R"(\[SOLVE\] adaptive_running_index_sync monitoring=9 local_stride=\d+ synced_stride=1)")));
    EXPECT_TRUE(std::regex_match(
        syncs[1],
        std::regex(
            R"(\[SOLVE\] adaptive_running_index_sync monitoring=19 local_stride=\d+ synced_stride=7)")));
}

TEST(SolveDriver, CancelCheckIsAskedAroundEachChunkAndEndsTheSolve) {
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.options.swap_loop_enabled = false;
    input.options.local_enumeration_max_chunks = 2;
    // The asks ('a') between the chunks' starts ('S') and ends ('D'). The set-up,
    // the decode and the window ask too once their throttles' interval has
    // passed, which a slow run adds before a chunk's end; after it only the
    // loop asks.
    std::string timeline;
    input.options.cancel_check = [&] { return timeline += 'a', false; };
    input.options.progress_callback = [&](const tav::SolveProgressEvent& e) {
        if (e.stage == tav::kStageChunkStarted) timeline += 'S';
        if (e.stage == tav::kStageChunk) timeline += 'D';
    };
    tav::solve(input);
    // Before each chunk and after it, then at the start of the next iteration,
    // the last of which ends at max_chunks.
    EXPECT_TRUE(std::regex_match(timeline, std::regex("a+Sa*Daa+Sa*Daa"))) << timeline;

    input.options.progress_callback = nullptr;
    for (int stop_at : {1, 2, 3}) {
        int calls = 0;
        input.options.cancel_check = [&] { return ++calls == stop_at; };
        try {
            tav::solve(input);
            ADD_FAILURE() << "no cancellation at call " << stop_at;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "solve cancelled");
        }
        EXPECT_EQ(calls, stop_at);
    }
}

TEST(SolveDriver, CancelCheckReachesInsideAWindowWithoutProgressCallback) {
    // One primary candidate of the first chunk combines with 18 million
    // candidates of the other recipe; no nested callback exists.
    tav::SolveInput input = input_for(
        with_recipes(magnesia(2, 2, 2), {lithium_aluminium(32, 3, 3), fluorine_nitrogen(32, 3, 3)}));
    int calls = 0;
    input.options.cancel_check = [&] { return ++calls == 3; };
    try {
        tav::solve(input);
        ADD_FAILURE() << "not cancelled";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "solve cancelled");
    }
    EXPECT_EQ(calls, 3);
}

// 1728 sites and two candidates: the solve's time goes to its set-up, and
// most of that to the swap cache's build, which costs about twice the
// reference sum.
tav::ReadyModel long_cache_build() { return with_recipes(magnesia(6, 6, 6), {lithium_aluminium(2, 1, 1)}); }

TEST(SolveDriver, CancelCheckReachesInsideTheCacheBuild) {
    const tav::ReadyModel ready = long_cache_build();
    tav::SolveInput input = input_for(ready);
    input.options.swap_loop_enabled = false;
    std::vector<tav::SolveClock::time_point> asks;
    std::size_t asks_before_chunk = 0;
    tav::SolveClock::time_point solve_start_bound;
    input.options.cancel_check = [&] { return asks.push_back(tav::SolveClock::now()), false; };
    input.options.progress_callback = [&](const tav::SolveProgressEvent& e) {
        if (asks_before_chunk > 0) return;
        asks_before_chunk = asks.size();
        // The solve's clock was read before this call, e.elapsed_sec after its start.
        solve_start_bound = tav::SolveClock::now() - std::chrono::duration_cast<tav::SolveClock::duration>(
                                                          std::chrono::duration<double>(e.elapsed_sec));
    };
    const tav::SolveResult r = tav::solve(input);
    ASSERT_GT(asks_before_chunk, 0u);
    // The reference sum ended its total_cpu_time after the start; what asks
    // after it and before the loop's own ask, the last before the chunk, is
    // the cache build.
    const tav::SolveClock::time_point reference_end_bound =
        solve_start_bound + std::chrono::microseconds(1) +
        std::chrono::duration_cast<tav::SolveClock::duration>(
            std::chrono::duration<double>(r.summary.total_cpu_time));
    const auto cache_asks = std::count_if(asks.begin(), asks.begin() + (asks_before_chunk - 1),
                                          [&](tav::SolveClock::time_point t) { return t > reference_end_bound; });
    EXPECT_GT(cache_asks, 0) << asks_before_chunk << " asks before the chunk";

    for (const int stop_at : {1, 2}) {
        int calls = 0;
        bool chunk_started = false;
        input.options.cancel_check = [&] { return ++calls == stop_at; };
        input.options.progress_callback = [&](const tav::SolveProgressEvent&) { chunk_started = true; };
        EXPECT_EQ(tav_test::runtime_error_text([&] { tav::solve(input); }), "solve cancelled") << stop_at;
        EXPECT_EQ(calls, stop_at);
        EXPECT_FALSE(chunk_started);
    }
}

// A chunk of 200000 candidates of 56 sites takes seconds to decode: the
// cancel check asked after the loop's first ask comes from inside the decode,
// before the chunk starts.
TEST(SolveDriver, CancelCheckReachesInsideALargeWindowsDecode) {
    tav::SolveInput input = input_for(with_recipes(magnesia(7, 2, 1), {lithium_aluminium(56, 2, 2)}));
    input.options.local_enumeration_limit = 200000;
    input.options.enumeration_save_memory = true;
    input.options.swap_loop_enabled = false;
    int calls = 0;
    bool chunk_started = false;
    // The first ask sleeps the throttle's interval: the decode's throttle is
    // due at its sixteenth candidate, however fast the decode.
    input.options.cancel_check = [&] {
        if (++calls == 2) return true;
        std::this_thread::sleep_for(std::chrono::duration<double>(1.5 * tav::kInterruptCheckSeconds));
        return false;
    };
    input.options.progress_callback = [&](const tav::SolveProgressEvent&) { chunk_started = true; };
    EXPECT_EQ(tav_test::runtime_error_text([&] { tav::solve(input); }), "solve cancelled");
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(chunk_started);
}

TEST(SolveDriver, TimeBudgetStopsInsideAHugeWindow) {
    // Probe 0 combines one primary candidate with 18 million of the other
    // recipe. The first ask is the loop's, before the probe; the second comes
    // from inside its window, where sleeping spends the budget. A run counts
    // when the first ask came within the throttles' interval of the call (no
    // set-up ask came before it) and the second within the budget (the
    // window was not stopped before it); a stall makes a run that does not
    // count, and the next one is tried. In a run that counts, the only ask
    // left is the loop's after the window: a later one comes from a window
    // that went on past the budget, and ends the solve there.
    constexpr double kBudgetSec = 1.0;
    tav::SolveInput input = input_for(
        with_recipes(magnesia(2, 2, 2), {lithium_aluminium(32, 3, 3), fluorine_nitrogen(32, 3, 3)}));
    input.options.running_index_delta = -static_cast<std::int64_t>(kBudgetSec);
    input.options.swap_loop_enabled = false;
    // A window that goes on keeps no entry of its millions of candidates.
    input.options.enumeration_save_memory = true;
    tav::SolveResult r;
    bool on_time = false;
    for (int attempt = 0; attempt < 10 && !on_time; ++attempt) {
        int calls = 0;
        bool first_on_time = false;
        const auto called = tav::SolveClock::now();
        const auto since_call = [&] { return tav::seconds_between(called, tav::SolveClock::now()); };
        input.options.cancel_check = [&] {
            ++calls;
            if (calls == 1) first_on_time = since_call() < tav::kInterruptCheckSeconds;
            if (calls == 2) {
                on_time = first_on_time && since_call() < kBudgetSec;
                std::this_thread::sleep_for(std::chrono::duration<double>(kBudgetSec));
            }
            return on_time && calls > 3;
        };
        ASSERT_NO_THROW(r = tav::solve(input)) << "the window went on past the budget";
    }
    ASSERT_TRUE(on_time) << "every run stalled before the probe's window";
    EXPECT_TRUE(has_line(r, "[SOLVE] adaptive_time_budget_reached_in_nested=true"));
    const auto reached = lines_with(r, "[SOLVE] adaptive_time_budget_reached elapsed_sec=");
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_NE(reached[0].find(" target_sec=1.000000"), std::string::npos);
    EXPECT_EQ(r.local_enumeration_loop.processed_chunks, 1);
    EXPECT_GT(r.energy_table.count, 0u);
    EXPECT_TRUE(r.local_enumeration_loop.has_more);
}

TEST(SolveDriver, TwoRecipesKeepTheExtremeCombinationsAsBestAndWorst) {
    tav::SolveInput input = input_for(two_recipes_144());
    input.options.swap_loop_enabled = false;
    input.options.local_enumeration_limit = 3;
    const tav::SolveResult r = tav::solve(input);
    ASSERT_EQ(r.window_evaluation.entries.size(), 36u);
    for (std::size_t e = 0; e < 36; ++e)
        EXPECT_EQ(r.window_evaluation.entries[e].candidate_index, e / 12 + 1);
    const auto& entries = r.window_evaluation.entries;
    const auto lo = std::min_element(entries.begin(), entries.end(),
                                     [](auto& a, auto& b) { return a.energy < b.energy; });
    const auto hi = std::max_element(entries.begin(), entries.end(),
                                     [](auto& a, auto& b) { return a.energy < b.energy; });
    EXPECT_TRUE(same_sites(r.best.structure, lo->snapshot.structure));
    EXPECT_TRUE(same_sites(r.worst.structure, hi->snapshot.structure));
    EXPECT_EQ(r.best.energy, lo->energy);
    EXPECT_EQ(r.worst.energy, hi->energy);
}

TEST(SolveProgress, StagesArriveInOrderWithTheirFixedValues) {
    tav::SolveInput input =
        input_for(with_recipes(magnesia(), {lithium_aluminium(4, 1, 1), fluorine_nitrogen(3, 1, 0)}));
    input.options.local_enumeration_limit = 2;
    input.options.enumeration_save_memory = true;
    input.options.progress_include_best_structure = true;
    std::vector<tav::SolveProgressEvent> events;
    input.options.progress_callback = [&](const tav::SolveProgressEvent& e) { events.push_back(e); };
    const tav::SolveResult r = tav::solve(input);

    std::vector<std::string> stages;
    for (const auto& e : events) stages.push_back(e.stage);
    // Nested events are thinned to processed counts 0 and 1, multiples of
    // 1000 and the last candidate of a level: (b, d) = (0, 0), (1, 1),
    // (3, 3) under the first primary candidate and (3, 6) under the second.
    const std::vector<std::string> expected{"solve.chunk.started", "solve.nested",   "solve.nested",
                                            "solve.nested",        "solve.nested",   "solve.chunk",
                                            "solve.swap.started",  "solve.swap.done"};
    ASSERT_EQ(stages, expected);

    const auto& started = events.front();
    EXPECT_EQ(started.available_count, 12u);
    EXPECT_EQ(started.processed_chunks, 0u);
    EXPECT_EQ(started.local_e_min, std::numeric_limits<double>::infinity());
    EXPECT_EQ(started.local_e_max, -std::numeric_limits<double>::infinity());
    EXPECT_FALSE(started.best_structure_present);

    // Nested events: processed count added to the loop's, the level's index.
    const std::vector<std::uint64_t> secondary{0, 1, 3, 3};
    const std::vector<std::uint64_t> processed{0, 1, 3, 6};
    for (std::size_t k = 0; k < 4; ++k) {
        const auto& e = events[1 + k];
        EXPECT_EQ(e.secondary_recipe_index, 1);
        EXPECT_EQ(e.secondary_index, secondary[k]);
        EXPECT_EQ(e.secondary_jobsize, 3u);
        EXPECT_EQ(e.processed_candidates, processed[k]);
        EXPECT_EQ(e.monitoring_index, -1);
        EXPECT_EQ(e.active_stride, 1u);
    }
    const auto& chunk = events[5];
    EXPECT_EQ(chunk.processed_chunks, 1u);
    EXPECT_EQ(chunk.processed_candidates, 6u);
    EXPECT_EQ(chunk.next_offset, 2u);
    EXPECT_TRUE(chunk.has_more);
    EXPECT_TRUE(chunk.best_structure_present);
    EXPECT_EQ(chunk.local_e_min, r.window_evaluation.local_e_min);
    for (std::size_t k = 6; k < 8; ++k) {
        const auto& e = events[k];
        EXPECT_EQ(e.available_count, 0u);
        EXPECT_EQ(e.monitoring_index, -1);
        EXPECT_EQ(e.adaptive_stride, 0u);
        EXPECT_EQ(e.active_stride, 1u);
        EXPECT_EQ(e.secondary_recipe_index, -1);
        EXPECT_FALSE(e.best_structure_present);
    }
    for (std::size_t k = 1; k < events.size(); ++k)
        EXPECT_GE(events[k].elapsed_sec, events[k - 1].elapsed_sec);
}

TEST(SolveProgress, ProbesSendOnlyTheStrideEvents) {
    tav::SolveInput input = input_for(lithium_aluminium_420());
    input.options.running_index_delta = kUnreachedBudgetDelta;
    input.options.adaptive_stride_override_9 = 4;
    input.options.swap_loop_enabled = false;
    std::vector<tav::SolveProgressEvent> events;
    input.options.progress_callback = [&](const tav::SolveProgressEvent& e) { events.push_back(e); };
    tav::solve(input);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].stage, "solve.adaptive_stride");
    EXPECT_EQ(events[0].monitoring_index, 9);
    EXPECT_EQ(events[0].adaptive_stride, 4u);
    EXPECT_EQ(events[0].active_stride, 4u);
    EXPECT_EQ(events[0].available_count, 420u);
    EXPECT_EQ(events[0].processed_chunks, 10u);
    EXPECT_EQ(events[1].stage, "solve.adaptive_stride");
    EXPECT_EQ(events[1].monitoring_index, 19);
    EXPECT_EQ(events[2].stage, "solve.chunk.started");
    EXPECT_EQ(events[3].stage, "solve.chunk");
    // Without saving memory the best structure is filled only after the loop.
    EXPECT_FALSE(events[3].best_structure_present);
}

TEST(SolveProgress, AnExceptionOfTheCallbackLeavesTheSolve) {
    tav::SolveInput input = input_for(lithium_aluminium_420());
    int calls = 0;
    input.options.progress_callback = [&](const tav::SolveProgressEvent& e) {
        ++calls;
        if (e.stage == "solve.chunk") throw std::invalid_argument("from the callback");
    };
    EXPECT_THROW(tav::solve(input), std::invalid_argument);
    EXPECT_EQ(calls, 2);
}

// The pacing and the stride rules on a hand-made state.
class PacingState : public ::testing::Test {
protected:
    PacingState() : state(input, result) {
        state.paced_world = true;
        state.heartbeat = 16;
        state.chunk_min = 1;
        state.chunk_max = 20000;
        state.chunk_size = 512;
    }
    tav::SolveInput input;
    tav::SolveResult result;
    tav::SolveState state;
};

TEST_F(PacingState, SmallAverageHalvesTheChunkDownToTheMinimum) {
    state.chunks_processed = 16;
    result.local_enumeration_loop.processed_candidates = 4000;
    tav::update_dynamic_chunk_size(state, 512, true);
    EXPECT_EQ(state.chunk_size, 256);
    EXPECT_EQ(result.local_enumeration_loop.chunk_limit, 256);
    EXPECT_EQ(result.messages,
              (std::vector<std::string>{"[SOLVE] mpi_dynamic_chunk_update old=512 new=256 heartbeat=16 "
                                        "avg_candidates_per_chunk=250.000000"}));

    state.chunk_size = 512;
    state.chunk_min = 512;
    result.messages.clear();
    tav::update_dynamic_chunk_size(state, 512, true);
    EXPECT_EQ(state.chunk_size, 512);
    EXPECT_TRUE(result.messages.empty());
}

TEST_F(PacingState, FullChunksDoubleUpToTheMaximum) {
    state.chunks_processed = 16;
    result.local_enumeration_loop.processed_candidates = 8000;
    tav::update_dynamic_chunk_size(state, 512, true);
    EXPECT_EQ(state.chunk_size, 1024);
    state.chunk_max = 700;
    state.chunk_size = 512;
    tav::update_dynamic_chunk_size(state, 512, true);
    EXPECT_EQ(state.chunk_size, 700);
}

TEST_F(PacingState, DoublingTheLargestChunkDoesNotWrap) {
    const std::int32_t largest = std::numeric_limits<std::int32_t>::max();
    state.chunk_size = largest;
    state.chunk_max = largest;
    state.chunks_processed = 16;
    result.local_enumeration_loop.processed_candidates = std::numeric_limits<std::uint64_t>::max();
    tav::update_dynamic_chunk_size(state, 5, true);
    EXPECT_EQ(state.chunk_size, largest);
    EXPECT_TRUE(result.messages.empty());
}

TEST_F(PacingState, OnlyEveryHeartbeatWithMoreWorkInAPacedWorld) {
    result.local_enumeration_loop.processed_candidates = 4000;
    for (auto [chunks, decoded, more, paced] :
         std::vector<std::tuple<std::uint64_t, std::uint64_t, bool, bool>>{{15, 512, true, true},
                                                                           {0, 512, true, true},
                                                                           {16, 0, true, true},
                                                                           {16, 512, false, true},
                                                                           {16, 512, true, false}}) {
        state.chunks_processed = chunks;
        state.paced_world = paced;
        tav::update_dynamic_chunk_size(state, decoded, more);
        EXPECT_EQ(state.chunk_size, 512) << chunks << " " << decoded << " " << more << " " << paced;
    }
}

class StrideState : public ::testing::Test {
protected:
    StrideState() : state(input, result) {
        // 2e6 s since the solve began and since the timing start, 1e9 s left:
        // the ratio of 2 s and 1000 s, at which the clock's run between here
        // and the call moves a stride of 20000 by one only after 100 s.
        const auto now = tav::SolveClock::now();
        state.start = now - std::chrono::seconds(2000000);
        state.timing_start = state.start;
        state.budget_sec = 1002000000.0;
    }
    std::uint64_t stride_for(std::uint64_t available) {
        tav::update_adaptive_running_index(state, 9, 0, available);
        return state.current_stride;
    }
    tav::SolveInput input;
    tav::SolveResult result;
    tav::SolveState state;
};

TEST_F(StrideState, MeasuredCostFitsTheRestIntoTheRemainingTime) {
    // cost 2e5 s per candidate: 1e6 / (1e9 / 2e5) = 200.
    EXPECT_EQ(stride_for(1000000), 200u);
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        result.messages[0],
        std::regex(
            R"(\[SOLVE\] adaptive_running_index_update monitoring=9 stride=200 elapsed_sec=\d+\.\d{6} target_sec=1002000000\.000000 cost_model=measured_window)")))
        << result.messages[0];
}

TEST_F(StrideState, SecondaryScalingMultipliesTheCost) {
    result.search_space.work_slice.primary_recipe_index = 0;
    result.search_space.entries.resize(2);
    result.search_space.entries[1].jobsize_ld = 50.0;
    result.search_space.entries[1].random_pickup_trial = 2;
    state.scale_secondary = true;
    // cost 2e5 · 50 · 2 = 2e7 s: 1e6 / (1e9 / 2e7) = 20000.
    EXPECT_EQ(stride_for(1000000), 20000u);
    EXPECT_NE(result.messages[0].find("cost_model=legacy_secondary_scaled"), std::string::npos);
}

TEST_F(StrideState, NoTimeLeftOrNothingAvailableGivesStrideOne) {
    EXPECT_EQ(stride_for(0), 1u);
    state.budget_sec = 1.0;
    EXPECT_EQ(stride_for(1000000), 1u);
}

TEST_F(StrideState, OverrideAndSyncAreLoggedAndTwoRanksDisableTheSwap) {
    int hook_calls = 0;
    input.options.broadcast_hook = [&](std::int32_t, std::uint64_t) -> std::uint64_t {
        return ++hook_calls, 0;
    };
    input.options.adaptive_stride_override_19 = 1;
    input.runtime.world_size = 2;
    tav::update_adaptive_running_index(state, 19, 0, 1000000);
    EXPECT_EQ(state.current_stride, 1u);
    EXPECT_TRUE(state.swap_disabled);
    ASSERT_EQ(result.messages.size(), 3u);
    EXPECT_EQ(result.messages[1],
              "[SOLVE] adaptive_running_index_sync monitoring=19 local_stride=200 synced_stride=1");
    EXPECT_EQ(result.messages[2],
              "[SOLVE] adaptive_running_index_override monitoring=19 local_stride=200 override_stride=1");
}

// One chunk of a time-budget loop whose budget was spent long ago: a window
// stops at its first throttled ask, however fast the machine scores.
class SpentBudgetChunk : public ::testing::Test {
protected:
    SpentBudgetChunk() : state(input, result) {}
    void prepare(tav::ReadyModel ready) {
        input.ready = std::move(ready);
        input.options.enumeration_save_memory = true;
        result.search_space = tav::analyze_search_space(input.ready);
        result.search_space.work_slice = tav::compute_work_slice(result.search_space, input.runtime);
        state.chunk_space = result.search_space;
        cache.emplace(tav::build_canonical_structure(input.ready), 1, 8.0);
        state.cache = &*cache;
        state.budget_loop = true;
        state.budget_sec = 1.0;
        state.start = tav::SolveClock::now() - std::chrono::hours(1);
        result.window_evaluation.local_e_min = std::numeric_limits<double>::infinity();
        result.window_evaluation.local_e_max = -std::numeric_limits<double>::infinity();
    }
    // Scores the first `count` primary candidates as one chunk.
    std::uint64_t score(std::int32_t count, bool probe) {
        const tav::PrimarySliceWindow window =
            tav::decode_primary_slice(input.ready, result.search_space, 0, count, 1, true, nullptr, nullptr);
        return tav::process_solve_chunk(state, window, true, 1, probe);
    }
    tav::SolveInput input;
    tav::SolveResult result;
    tav::SolveState state;
    std::optional<tav::SwapEnergyCache> cache;
};

TEST_F(SpentBudgetChunk, FoldSaturatesTheChunkCounterAndProbesMeetTheBudget) {
    // A probe has no nested callback with a non-negative running index
    // delta; the budget still ends its window of 18 million combinations.
    prepare(with_recipes(magnesia(2, 2, 2), {lithium_aluminium(32, 3, 3), fluorine_nitrogen(32, 3, 3)}));
    result.local_enumeration_loop.processed_chunks = std::numeric_limits<std::int32_t>::max();
    const std::uint64_t evaluated = score(1, true);
    EXPECT_GT(evaluated, 0u);
    EXPECT_LT(evaluated, result.search_space.entries[1].jobsize_u64);
    EXPECT_EQ(result.messages,
              (std::vector<std::string>{"[SOLVE] adaptive_time_budget_reached_in_nested=true"}));
    EXPECT_EQ(result.local_enumeration_loop.processed_chunks, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(state.chunks_processed, 1u);
    EXPECT_EQ(result.local_reduction.local_energy_table.count, evaluated);
}

TEST_F(SpentBudgetChunk, BudgetStopOfAOneRecipeWindowIsNoNestedCut) {
    // A chunk of a million candidates of one recipe stops between candidates,
    // with no nested level to cut.
    prepare(with_recipes(magnesia(3, 3, 2), {lithium_aluminium(72, 3, 3)}));
    const std::uint64_t evaluated = score(1000000, false);
    EXPECT_GT(evaluated, 0u);
    EXPECT_LT(evaluated, 1000000u);
    EXPECT_EQ(result.messages, std::vector<std::string>{});
}

}  // namespace
