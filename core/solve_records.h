// Records that go into and come out of the solve driver, and the hooks
// through which the driver reaches its caller while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records.h"
#include "search_records.h"
#include "search_space.h"
#include "window_evaluation.h"

namespace tav {

// The scheduler's answer for one chunk.
struct DynamicChunkDecision {
    std::uint64_t offset = 0;      // primary-range position of the next chunk
    std::int32_t chunk_limit = 0;  // below 1 ends the loop
    bool has_more = false;         // false ends the loop
    // Not empty: the ranks were found to solve different models, and every
    // rank raises this text as a runtime error instead of scoring a chunk.
    std::string refusal{};
};

// What the ranks of one scheduled solve compare to tell that they were given
// the same model: the counts can agree while the geometry differs, and the
// reference energy does not see the recipes.
struct ModelIdentity {
    // The bit pattern of the reference energy: compared exactly, and equal
    // for equal NaNs.
    std::uint64_t reference_energy_bits = 0;
    std::uint64_t n_sites = 0;
    // Digests of the whole model and of the options that shape the walk.
    std::uint64_t model_digest = 0;
    std::uint64_t options_digest = 0;
};

struct SolveProgressEvent {
    std::string stage;
    std::int32_t rank = 0;
    std::int32_t world_size = 1;
    std::uint64_t processed_chunks = 0;
    std::uint64_t processed_candidates = 0;
    std::uint64_t next_offset = 0;
    std::uint64_t available_count = 0;
    bool has_more = false;
    double local_e_min = 0.0;
    double local_e_max = 0.0;
    std::int32_t monitoring_index = -1;
    std::uint64_t adaptive_stride = 0;
    std::uint64_t active_stride = 1;
    std::int32_t secondary_recipe_index = -1;
    std::uint64_t secondary_index = 0;
    std::uint64_t secondary_jobsize = 0;
    double elapsed_sec = 0.0;
    Structure best_structure;
    bool best_structure_present = false;
};

// Every hook may be empty; the driver tests for emptiness before each call
// and lets whatever a hook throws pass unchanged.

// Empty: no event is built.
using ProgressCallback = std::function<void(const SolveProgressEvent&)>;
// (monitoring index 9 or 19, this rank's stride) -> the stride every rank
// uses. Empty: the local stride stands.
using BroadcastHook = std::function<std::uint64_t(std::int32_t, std::uint64_t)>;
// (offset, chunk limit, local has-more, available count, this rank's model)
// -> decision. Empty: the rank walks its own range.
using DynamicChunkHook = std::function<DynamicChunkDecision(std::uint64_t, std::int32_t, bool, std::uint64_t,
                                                            const ModelIdentity&)>;

// Where the swap phase of a solve starts: the reported source, or none
// (the canonical structure) when the chosen one has no structure.
inline constexpr std::int32_t kSwapSeedCanonical = 0;
inline constexpr std::int32_t kSwapSeedBest = 1;
inline constexpr std::int32_t kSwapSeedWorst = 2;
inline constexpr std::int32_t kSwapSeedStartingSites = 3;

struct SolveOptions {
    bool verbose = false;
    bool create_recipe_strict_mode = false;
    bool print_stablest_unstablest = false;
    std::int64_t running_index_delta = 10000;
    std::int32_t running_index_monitor = 10000;
    std::uint64_t local_enumeration_offset = 0;
    std::int32_t local_enumeration_limit = 32;
    std::int32_t local_enumeration_max_chunks = 1;
    std::uint64_t local_enumeration_stride = 1;
    bool swap = true;
    std::int32_t max_swap = 2;
    std::string restart_recipe_filename;
    bool enumeration_exhaust_all = false;
    bool enumeration_save_memory = false;
    bool mpi_adaptive_stride_sync = false;
    bool mpi_dynamic_chunking = false;
    std::uint64_t mpi_chunk_min = 512;
    std::uint64_t mpi_chunk_max = 20000;
    std::int32_t mpi_scheduler_heartbeat = 16;
    std::uint64_t adaptive_stride_override_9 = 0;
    std::uint64_t adaptive_stride_override_19 = 0;
    bool adaptive_stride_scale_secondary = true;
    bool swap_loop_enabled = true;
    std::int32_t swap_loop_mode = kSwapModeBestImprovement;
    std::int32_t swap_loop_seed_source = kSwapSeedBest;
    std::vector<Site> swap_loop_starting_sites;
    CancelCheck cancel_check;
    BroadcastHook broadcast_hook;
    DynamicChunkHook dynamic_chunk_hook;
    bool progress_include_best_structure = false;
    ProgressCallback progress_callback;
};

struct SolveInput {
    ReadyModel ready;
    SolveOptions options;
    RuntimeConfig runtime;
};

struct SolveSummary {
    double global_e_min = 0.0;
    double global_e_max = 0.0;
    double total_cpu_time = 0.0;  // start of the solve to the end of the reference energy
    std::uint64_t global_count_total = 0;
};

// The counters of the chunk loop.
struct LocalEnumerationLoop {
    std::uint64_t initial_offset = 0;
    std::int32_t chunk_limit = 0;
    std::int32_t max_chunks = 1;
    bool exhaust_all = false;
    std::int32_t processed_chunks = 0;
    std::uint64_t processed_candidates = 0;
    std::uint64_t next_offset = 0;
    bool has_more = false;
};

// The fields of a per-rank reduction, in the order of its dict keys:
// FIELD(type, name, default) for a value, STRUCTURE(name) for one of the two
// structures, which only the full form carries. The full and the scalar form,
// their copy and their dict converters are all made from this one list.
#define TAV_LOCAL_REDUCTION_FIELDS(FIELD, STRUCTURE)     \
    FIELD(std::int32_t, rank, 0)                         \
    FIELD(std::int32_t, world_size, 1)                   \
    FIELD(std::int32_t, primary_recipe_index, -1)        \
    FIELD(std::int32_t, processed_chunks, 0)             \
    FIELD(std::uint64_t, processed_candidates, 0)        \
    FIELD(std::uint64_t, initial_offset, 0)              \
    FIELD(std::uint64_t, next_offset, 0)                 \
    FIELD(bool, has_more, false)                         \
    FIELD(bool, exhaust_all, false)                      \
    FIELD(bool, has_samples, false)                      \
    FIELD(double, local_e_min, 0.0)                      \
    FIELD(double, local_e_max, 0.0)                      \
    FIELD(std::uint64_t, local_best_candidate_index, 0)  \
    FIELD(std::uint64_t, local_worst_candidate_index, 0) \
    FIELD(double, local_de_min_swap, 0.0)                \
    FIELD(std::int32_t, local_swap_count, 0)             \
    STRUCTURE(local_best_structure)                      \
    STRUCTURE(local_worst_structure)                     \
    FIELD(bool, local_best_structure_present, false)     \
    FIELD(bool, local_worst_structure_present, false)    \
    FIELD(EnergyTable, local_energy_table, {})

// Member declarations from a field list; TAV_NO_FIELD leaves the structures out.
#define TAV_DECLARE_FIELD(type, name, init) type name = init;
#define TAV_DECLARE_STRUCTURE(name) Structure name;
#define TAV_NO_FIELD(...)

// One rank's summary, made for merging the results of several ranks.
struct LocalReduction {
    TAV_LOCAL_REDUCTION_FIELDS(TAV_DECLARE_FIELD, TAV_DECLARE_STRUCTURE)
};

// What one solve returns. `messages` holds the "[SOLVE]" lines in the order
// written.
struct SolveResult {
    SolveSummary summary;
    SearchSpace search_space;
    WindowEvaluation window_evaluation;
    LocalEnumerationLoop local_enumeration_loop;
    LocalReduction local_reduction;
    Snapshot best;
    Snapshot worst;
    EnergyTable energy_table;
    std::vector<std::string> messages;
};

}  // namespace tav
