// Deterministic pairwise swap search: exchanges the occupants of two sites of
// the same recipe pool for as long as an exchange lowers the Ewald energy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records.h"
#include "search_records.h"
#include "swap_cache.h"

namespace tav {

inline constexpr const char* kSwapModeMessage =
    "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)";
inline constexpr const char* kSwapStartingSitesMessage =
    "compute_swap_loop: starting_sites size does not match the canonical supercell expansion of the input ReadyModel";
inline constexpr const char* kSwapCancelledMessage = "swap loop cancelled";

struct SwapLoopOptions {
    std::int32_t mode = kSwapModeBestImprovement;
    std::int32_t max_swap = 100;  // rounds with a committed exchange; 0 or less: no limit
    std::int32_t rg_find_factor = 1;
    double chop_level = 8.0;
    // Empty, or one entry per supercell site whose kind and oxidation replace
    // the canonical ones (positions are kept).
    std::vector<Site> starting_sites;
    CancelCheck cancel_check;
};

struct CommittedSwap {
    std::int32_t round = 0;  // counted from 1
    std::int32_t recipe_index = 0;
    std::uint64_t site_a_supercell_index = 0;
    std::uint64_t site_b_supercell_index = 0;
    std::string kind_a_before;
    std::string kind_b_before;
    double energy_after = 0.0;
    double denrg = 0.0;
};

struct SwapLoopResult {
    Structure final_structure;
    double initial_total_energy = 0.0;
    double final_total_energy = 0.0;
    double de_min_swap = 0.0;
    std::int32_t swap_count = 0;  // rounds with at least one committed exchange
    bool stopped_by_max_swap = false;
    bool stopped_by_no_improvement = false;
    CacheStats cache_stats;
    std::vector<CommittedSwap> committed_swaps;
    std::vector<std::string> log;
    // The "[SWAP] verify" line of the log, for callers that report it in
    // their own log; empty when the loop returned before any exchange search.
    std::string verification;
};

// An exchange improves when its energy change is below zero by more than
// rounding noise (four machine epsilons of max(|E|, 1 eV)).
SwapLoopResult compute_swap_loop(const ReadyModel& model, const SwapLoopOptions& options);

}  // namespace tav
