// The per-chunk work of a running solve: scoring a window and folding it
// into the result, the two pacing rules between chunks, the progress events
// and the cancel check. These are parts of the solve driver and work on the
// state of one running solve.
#pragma once

#include <chrono>
#include <cstdint>

#include "records.h"
#include "search_space.h"
#include "solve_records.h"
#include "swap_cache.h"

namespace tav {

inline constexpr const char* kStageChunkStarted = "solve.chunk.started";
inline constexpr const char* kStageChunk = "solve.chunk";
inline constexpr const char* kStageNested = "solve.nested";
inline constexpr const char* kStageAdaptiveStride = "solve.adaptive_stride";
inline constexpr const char* kStageSwapStarted = "solve.swap.started";
inline constexpr const char* kStageSwapDone = "solve.swap.done";

inline constexpr const char* kSolveCancelledMessage = "solve cancelled";
inline constexpr const char* kSolveLinePrefix = "[SOLVE] ";
// Appended to the output prefix in the labels of the best and worst snapshots.
inline constexpr const char* kBestLabelSuffix = "::best";
inline constexpr const char* kWorstLabelSuffix = "::worst";

// The probes of the time-budget loop: i = 0 to kLastProbe, with stride
// updates after kFirstMonitor and kLastProbe.
inline constexpr std::int32_t kFirstMonitor = 9;
inline constexpr std::int32_t kLastProbe = 19;

using SolveClock = std::chrono::steady_clock;

double seconds_between(SolveClock::time_point from, SolveClock::time_point to);

// The state of one running solve that the chunk work reads and changes.
struct SolveState {
    SolveState(const SolveInput& solve_input, SolveResult& solve_result)
        : input(solve_input), result(solve_result) {}

    const SolveInput& input;
    SolveResult& result;
    SolveClock::time_point start = SolveClock::now();
    std::int32_t rg_find_factor = 1;  // the effective values
    double chop_level = 8.0;
    SwapEnergyCache* cache = nullptr;  // owned by the driver
    // The search space that each chunk's evaluation reads, its window
    // replaced chunk by chunk.
    SearchSpace chunk_space;

    // Chunk-size pacing. The bounds are clamped to the 32-bit range when
    // they are set, so the pacing arithmetic never wraps.
    bool paced_world = false;
    std::int32_t chunk_size = 1;
    std::int32_t chunk_min = 1;
    std::int32_t chunk_max = 1;
    std::int32_t heartbeat = 1;
    // Chunks evaluated, counted in 64 bits; the loop record's 32-bit copy
    // saturates instead of wrapping.
    std::uint64_t chunks_processed = 0;

    // The time-budget loop.
    bool budget_loop = false;  // set while it runs: windows then stop at the budget
    double budget_sec = 0.0;
    std::uint64_t current_stride = 1;
    SolveClock::time_point timing_start = SolveClock::now();
    bool scale_secondary = false;
    bool swap_disabled = false;
};

// The caller-given values of a progress event.
struct ProgressValues {
    std::uint64_t available_count = 0;
    std::int32_t monitoring_index = -1;
    std::uint64_t adaptive_stride = 0;
    std::uint64_t active_stride = 1;
    std::int32_t secondary_recipe_index = -1;
    std::uint64_t secondary_index = 0;
    std::uint64_t secondary_jobsize = 0;
    // Combinations of the window in progress, added to the loop's count.
    std::uint64_t window_processed = 0;
};

// The window being scored by one process_solve_chunk call.
struct ChunkContext {
    const PrimarySliceWindow& window;
    bool probe = false;
    std::uint64_t stride = 1;
    bool budget_reached = false;
};

// Throws kSolveCancelledMessage when the cancel check says so.
void check_cancelled(const SolveState& state);

// Builds and delivers one event; does nothing without a progress callback.
void emit_progress(const SolveState& state, const char* stage, const Structure* best,
                   const ProgressValues& values);

// Scores the window and folds it into the result; returns its number of
// evaluations. `adaptive` is not read: `stride` and `probe` already say how
// the time-budget loop walks.
std::uint64_t process_solve_chunk(SolveState& state, const PrimarySliceWindow& window, bool adaptive,
                                  std::uint64_t stride, bool probe);

void update_dynamic_chunk_size(SolveState& state, std::uint64_t decoded_count, bool has_more);

// After probe 9 and probe 19 of the time-budget loop. `offset` is not read:
// the new stride depends on the probes' timing and the available count only.
void update_adaptive_running_index(SolveState& state, std::int32_t monitoring_index, std::uint64_t offset,
                                   std::uint64_t available_count);

// The body of the nested callback of one chunk; false stops the window.
bool on_nested_progress(SolveState& state, ChunkContext& chunk, std::int32_t secondary_recipe_index,
                        std::uint64_t secondary_index, std::uint64_t secondary_jobsize,
                        std::uint64_t processed);

}  // namespace tav
