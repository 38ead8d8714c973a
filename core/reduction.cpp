/*
 * Merges per-rank reductions into one global record in a single ordered walk shared by the full
 * and the scalar-only forms. Chunk and candidate counts and the energy tables gather from every
 * input and the flags are OR-ed, while the extremes, their ranks and candidates, and the swap
 * statistics come only from inputs with samples. The full form then copies at most two structures,
 * from the inputs holding the extremes. extract_local_reduction_scalars fills the scalar form from
 * the same field-list macro, so both merges see matching fields.
 */
#include "reduction.h"

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace tav {

namespace {

// Marks that no input's structure belongs to the current extreme, leaving the default-constructed
// structure in the result.
constexpr std::size_t kNoHolder = std::numeric_limits<std::size_t>::max();

// One walk for both merges; the full merge also carries the structures of
// the inputs that hold the extremes.
template <typename Global, typename Input>
Global merge_reductions(const std::vector<Input>& inputs) {
    constexpr bool with_structures = std::is_same_v<Input, LocalReduction>;
    // world_size is a 32-bit count, so a longer list could not be recorded.
    if (inputs.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error(kTooManyReductions);
    }
    Global global;
    global.world_size = static_cast<std::int32_t>(inputs.size());
    // The structures are copied once at the end from whichever input holds
    // each extreme; kNoHolder means the default structure.
    std::size_t best_holder = kNoHolder;
    std::size_t worst_holder = kNoHolder;
    // Wide enough for any list length, so only the final value is checked.
    std::int64_t swap_count_sum = 0;

    auto take_min = [&](const Input& input, std::size_t position) {
        global.global_e_min = input.local_e_min;
        global.which_rank_global_e_min = input.rank;
        global.global_e_min_candidate_index = input.local_best_candidate_index;
        global.global_de_min_swap = input.local_de_min_swap;
        global.global_swap_count = input.local_swap_count;
        global.global_best_structure_present = input.local_best_structure_present;
        // When the input holding the new minimum has no structure, the holder is cleared, so an
        // earlier input's structure is never reported beside another input's energy.
        best_holder = input.local_best_structure_present ? position : kNoHolder;
    };
    auto take_max = [&](const Input& input, std::size_t position) {
        global.global_e_max = input.local_e_max;
        global.which_rank_global_e_max = input.rank;
        global.global_e_max_candidate_index = input.local_worst_candidate_index;
        global.global_worst_structure_present = input.local_worst_structure_present;
        worst_holder = input.local_worst_structure_present ? position : kNoHolder;
    };

    for (std::size_t position = 0; position < inputs.size(); ++position) {
        const Input& input = inputs[position];
        // Widened with its sign; the unsigned sum wraps like the signed one.
        global.total_processed_chunks +=
            static_cast<std::uint64_t>(static_cast<std::int64_t>(input.processed_chunks));
        // Tested before adding, so an unsigned sum that would pass the 64-bit maximum throws
        // instead of wrapping.
        if (input.processed_candidates >
            std::numeric_limits<std::uint64_t>::max() - global.total_processed_candidates) {
            throw std::runtime_error(kTotalCandidatesOverflow);
        }
        global.total_processed_candidates += input.processed_candidates;
        merge_energy_table(global.global_energy_table, input.local_energy_table);
        if (input.has_more) global.any_has_more = true;
        if (input.exhaust_all) global.any_exhaust_all = true;
        // Inputs without samples still add their counts, tables and flags, but never touch the
        // extremes or the swap statistics.
        if (!input.has_samples) continue;

        global.contributing_ranks += 1;
        global.total_de_min_swap += input.local_de_min_swap;
        swap_count_sum += input.local_swap_count;
        // The first sampled input seeds both extremes and the primary recipe index; later ones
        // compete against it.
        if (!global.has_samples) {
            global.has_samples = true;
            global.primary_recipe_index = input.primary_recipe_index;
            take_min(input, position);
            take_max(input, position);
            continue;
        }
        // A differing recipe index only clears the consistency flag; the merge goes on.
        if (input.primary_recipe_index != global.primary_recipe_index) {
            global.primary_recipe_consistent = false;
        }
        // Strict comparisons: ties keep the earlier input, NaN never replaces.
        if (input.local_e_min < global.global_e_min) take_min(input, position);
        if (input.local_e_max > global.global_e_max) take_max(input, position);
    }

    if (swap_count_sum > std::numeric_limits<std::int32_t>::max() ||
        swap_count_sum < std::numeric_limits<std::int32_t>::min()) {
        throw std::runtime_error(kTotalSwapCountOverflow);
    }
    // Safe to narrow only after the range test above.
    global.total_swap_count = static_cast<std::int32_t>(swap_count_sum);

    // Scalar inputs carry no structures, so this step is compiled only for the full form.
    if constexpr (with_structures) {
        if (best_holder != kNoHolder) {
            global.global_best_structure = inputs[best_holder].local_best_structure;
        }
        if (worst_holder != kNoHolder) {
            global.global_worst_structure = inputs[worst_holder].local_worst_structure;
        }
    }
    return global;
}

}  // namespace

GlobalReduction combine_local_reductions(const std::vector<LocalReduction>& inputs) {
    return merge_reductions<GlobalReduction>(inputs);
}

LocalReductionScalars extract_local_reduction_scalars(const LocalReduction& input) {
    LocalReductionScalars scalars;
// Copies each scalar field the field list names, one assignment per field.
#define TAV_COPY_FIELD(type, name, init) scalars.name = input.name;
    TAV_LOCAL_REDUCTION_FIELDS(TAV_COPY_FIELD, TAV_NO_FIELD)
#undef TAV_COPY_FIELD
    return scalars;
}

GlobalReductionScalars combine_local_reduction_scalars(const std::vector<LocalReductionScalars>& inputs) {
    return merge_reductions<GlobalReductionScalars>(inputs);
}

}  // namespace tav
