// Merging of the per-rank summaries of a solve spread over several ranks.
#pragma once

#include <cstdint>
#include <vector>

#include "records.h"
#include "search_records.h"
#include "solve_records.h"

namespace tav {

// A LocalReduction without its two structures.
struct LocalReductionScalars {
    TAV_LOCAL_REDUCTION_FIELDS(TAV_DECLARE_FIELD, TAV_NO_FIELD)
};

// The fields of a merge, in the order of its dict keys, as
// TAV_LOCAL_REDUCTION_FIELDS gives those of a per-rank reduction. The
// defaults are the values before the first input is merged (an empty merge);
// world_size is then the number of inputs.
#define TAV_GLOBAL_REDUCTION_FIELDS(FIELD, STRUCTURE)     \
    FIELD(std::int32_t, world_size, 0)                    \
    FIELD(std::int32_t, contributing_ranks, 0)            \
    FIELD(std::uint64_t, total_processed_candidates, 0)   \
    FIELD(std::uint64_t, total_processed_chunks, 0)       \
    FIELD(bool, any_has_more, false)                      \
    FIELD(bool, any_exhaust_all, false)                   \
    FIELD(bool, has_samples, false)                       \
    FIELD(double, global_e_min, 0.0)                      \
    FIELD(double, global_e_max, 0.0)                      \
    FIELD(std::int32_t, which_rank_global_e_min, -1)      \
    FIELD(std::int32_t, which_rank_global_e_max, -1)      \
    FIELD(std::uint64_t, global_e_min_candidate_index, 0) \
    FIELD(std::uint64_t, global_e_max_candidate_index, 0) \
    FIELD(double, global_de_min_swap, 0.0)                \
    FIELD(std::int32_t, global_swap_count, 0)             \
    FIELD(double, total_de_min_swap, 0.0)                 \
    FIELD(std::int32_t, total_swap_count, 0)              \
    STRUCTURE(global_best_structure)                      \
    STRUCTURE(global_worst_structure)                     \
    FIELD(bool, global_best_structure_present, false)     \
    FIELD(bool, global_worst_structure_present, false)    \
    FIELD(std::int32_t, primary_recipe_index, -1)         \
    FIELD(bool, primary_recipe_consistent, true)          \
    FIELD(EnergyTable, global_energy_table, {})

struct GlobalReduction {
    TAV_GLOBAL_REDUCTION_FIELDS(TAV_DECLARE_FIELD, TAV_DECLARE_STRUCTURE)
};

// A GlobalReduction without its two structures.
struct GlobalReductionScalars {
    TAV_GLOBAL_REDUCTION_FIELDS(TAV_DECLARE_FIELD, TAV_NO_FIELD)
};

// Messages of the merges' own range checks (the sums are reported in the
// record's widths and must not wrap).
inline constexpr const char* kTooManyReductions =
    "too many local reductions to merge: the count exceeds the 32-bit signed range";
inline constexpr const char* kTotalCandidatesOverflow =
    "total_processed_candidates exceeds the unsigned 64-bit range";
inline constexpr const char* kTotalSwapCountOverflow = "total_swap_count exceeds the 32-bit signed range";

// Inputs are merged in list order; equal energies keep the earlier input and
// a comparison with NaN never replaces.
GlobalReduction combine_local_reductions(const std::vector<LocalReduction>& inputs);

LocalReductionScalars extract_local_reduction_scalars(const LocalReduction& input);

GlobalReductionScalars combine_local_reduction_scalars(const std::vector<LocalReductionScalars>& inputs);

}  // namespace tav
