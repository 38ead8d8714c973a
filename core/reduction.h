// Merging of the per-rank summaries of a solve spread over several ranks.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "core/search_records.h"
#include "core/solve_records.h"

namespace tav {

// A LocalReduction without its two structures.
struct LocalReductionScalars {
    std::int32_t rank = 0;
    std::int32_t world_size = 1;
    std::int32_t primary_recipe_index = -1;
    std::int32_t processed_chunks = 0;
    std::uint64_t processed_candidates = 0;
    std::uint64_t initial_offset = 0;
    std::uint64_t next_offset = 0;
    bool has_more = false;
    bool exhaust_all = false;
    bool has_samples = false;
    double local_e_min = 0.0;
    double local_e_max = 0.0;
    std::uint64_t local_best_candidate_index = 0;
    std::uint64_t local_worst_candidate_index = 0;
    double local_de_min_swap = 0.0;
    std::int32_t local_swap_count = 0;
    bool local_best_structure_present = false;
    bool local_worst_structure_present = false;
    EnergyTable local_energy_table;
};

// The defaults are the values before the first input is merged (an empty
// merge); world_size is then the number of inputs.
struct GlobalReduction {
    std::int32_t world_size = 0;
    std::int32_t contributing_ranks = 0;
    std::uint64_t total_processed_candidates = 0;
    std::uint64_t total_processed_chunks = 0;
    bool any_has_more = false;
    bool any_exhaust_all = false;
    bool has_samples = false;
    double global_e_min = 0.0;
    double global_e_max = 0.0;
    std::int32_t which_rank_global_e_min = -1;
    std::int32_t which_rank_global_e_max = -1;
    std::uint64_t global_e_min_candidate_index = 0;
    std::uint64_t global_e_max_candidate_index = 0;
    double global_de_min_swap = 0.0;
    std::int32_t global_swap_count = 0;
    double total_de_min_swap = 0.0;
    std::int32_t total_swap_count = 0;
    Structure global_best_structure;
    Structure global_worst_structure;
    bool global_best_structure_present = false;
    bool global_worst_structure_present = false;
    std::int32_t primary_recipe_index = -1;
    bool primary_recipe_consistent = true;
    EnergyTable global_energy_table;
};

// A GlobalReduction without its two structures.
struct GlobalReductionScalars {
    std::int32_t world_size = 0;
    std::int32_t contributing_ranks = 0;
    std::uint64_t total_processed_candidates = 0;
    std::uint64_t total_processed_chunks = 0;
    bool any_has_more = false;
    bool any_exhaust_all = false;
    bool has_samples = false;
    double global_e_min = 0.0;
    double global_e_max = 0.0;
    std::int32_t which_rank_global_e_min = -1;
    std::int32_t which_rank_global_e_max = -1;
    std::uint64_t global_e_min_candidate_index = 0;
    std::uint64_t global_e_max_candidate_index = 0;
    double global_de_min_swap = 0.0;
    std::int32_t global_swap_count = 0;
    double total_de_min_swap = 0.0;
    std::int32_t total_swap_count = 0;
    bool global_best_structure_present = false;
    bool global_worst_structure_present = false;
    std::int32_t primary_recipe_index = -1;
    bool primary_recipe_consistent = true;
    EnergyTable global_energy_table;
};

// Messages of the merges' own range checks (the sums are reported in the
// record's widths and must not wrap).
inline constexpr const char* kTooManyReductions =
    "too many local reductions to merge: the count exceeds the 32-bit signed range";
inline constexpr const char* kTotalCandidatesOverflow =
    "total_processed_candidates exceeds the unsigned 64-bit range";
inline constexpr const char* kTotalSwapCountOverflow =
    "total_swap_count exceeds the 32-bit signed range";

// Inputs are merged in list order; equal energies keep the earlier input and
// a comparison with NaN never replaces.
GlobalReduction combine_local_reductions(const std::vector<LocalReduction>& inputs);

LocalReductionScalars extract_local_reduction_scalars(const LocalReduction& input);

GlobalReductionScalars combine_local_reduction_scalars(
    const std::vector<LocalReductionScalars>& inputs);

}  // namespace tav
