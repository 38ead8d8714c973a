/*
 * Evaluates one decoded window of the primary recipe per chunk through the nested window evaluator
 * and folds its counts, energy table, entries and extremes into the running SolveResult, reporting
 * progress through the options' callback. It also resizes chunks every heartbeat chunks on paced
 * runs, and sets the adaptive stride from measured probe time against the remaining time budget.
 * Every function works on one shared SolveState: progress events read the loop fields that
 * process_solve_chunk writes before it evaluates, and the adaptive update resets timing_start so
 * that each measurement covers only the probes since the previous update. Hooks run on the calling
 * thread, and anything they throw, including the cancel error, passes through unchanged.
 */
#include "solve_chunks.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "number_text.h"
#include "window_evaluation.h"

namespace tav {

namespace {

// Added once per chunk whose nested evaluation stopped on the budget, and only when the run has
// more than one recipe.
constexpr const char* kBudgetReachedInNestedLine = "[SOLVE] adaptive_time_budget_reached_in_nested=true";

// "solve.nested" events are thinned to these processed counts.
constexpr std::uint64_t kNestedEventEvery = 1000;

// Strides at and beyond 2^64 candidates per remaining time are capped here.
constexpr double kTwoTo64 = 18446744073709551616.0;
// The cap used when the computed stride reaches 2^64, a value that cannot be converted to a 64-bit
// unsigned integer.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

std::string fixed6(double value) { return format_fixed(value, 6); }

// Adds in 64 bits and caps the result at the int32 maximum, so a counter that has reached it stays
// there instead of wrapping negative.
void add_saturating(std::int32_t& counter, std::int32_t amount) {
    const std::int64_t sum = static_cast<std::int64_t>(counter) + amount;
    counter =
        static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

// The time budget in force inside windows, or none.
bool past_budget(const SolveState& state) {
    // Always false when budget_loop is off, however much time has passed.
    return state.budget_loop && seconds_between(state.start, SolveClock::now()) > state.budget_sec;
}

// Counts, the energy table and (outside save-memory mode) the moved entries are merged for every
// window. An empty window returns before the extremes, so its min and max never touch the totals.
// Strict comparisons keep the earlier window's extreme on ties. In save-memory mode the best or
// worst snapshot takes the window's structure by move, so the window must not be read afterwards.
void fold_window(SolveState& state, WindowEvaluation& window) {
    SolveResult& result = state.result;
    const SolveOptions& options = state.input.options;
    LocalEnumerationLoop& loop = result.local_enumeration_loop;
    WindowEvaluation& total = result.window_evaluation;

    add_saturating(loop.processed_chunks, 1);
    state.chunks_processed += 1;
    loop.processed_candidates += window.local_count_total;
    // A negative index marks the total as unset, so the first window's recipe index is kept and
    // later ones are ignored.
    if (total.recipe_index < 0) total.recipe_index = window.recipe_index;
    total.local_count_total += window.local_count_total;
    merge_energy_table(result.local_reduction.local_energy_table, window.stats);
    if (!options.enumeration_save_memory) {
        total.entries.insert(total.entries.end(), std::make_move_iterator(window.entries.begin()),
                             std::make_move_iterator(window.entries.end()));
    }
    if (window.local_count_total == 0) return;
    const std::string& prefix = state.input.ready.output_prefix;
    if (total.local_e_min > window.local_e_min) {
        total.local_e_min = window.local_e_min;
        total.local_best_candidate_index = window.local_best_candidate_index;
        if (options.enumeration_save_memory && window.best_present) {
            result.best =
                Snapshot{std::move(window.best.structure), window.best.energy, prefix + kBestLabelSuffix};
        }
    }
    if (window.local_e_max > total.local_e_max) {
        total.local_e_max = window.local_e_max;
        total.local_worst_candidate_index = window.local_worst_candidate_index;
        if (options.enumeration_save_memory && window.worst_present) {
            result.worst =
                Snapshot{std::move(window.worst.structure), window.worst.energy, prefix + kWorstLabelSuffix};
        }
    }
}

}  // namespace

// Goes through whole nanoseconds before dividing; the result is negative when to precedes from.
double seconds_between(SolveClock::time_point from, SolveClock::time_point to) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<double>(nanoseconds) / 1e9;
}

// An unset check never throws; a set check that returns true throws runtime_error with the
// cancelled message.
void check_cancelled(const SolveState& state) {
    const CancelCheck& cancel = state.input.options.cancel_check;
    if (cancel && cancel()) throw std::runtime_error(kSolveCancelledMessage);
}

// Does nothing without a progress callback. processed_candidates adds the in-flight window's count
// to the totals already folded, so nested events can show progress inside a window that is not yet
// folded.
void emit_progress(const SolveState& state, const char* stage, const Structure* best,
                   const ProgressValues& values) {
    const SolveOptions& options = state.input.options;
    if (!options.progress_callback) return;
    const SolveResult& result = state.result;
    const LocalEnumerationLoop& loop = result.local_enumeration_loop;

    SolveProgressEvent event;
    event.stage = stage;
    event.rank = state.input.runtime.rank;
    event.world_size = state.input.runtime.world_size;
    event.processed_chunks = state.chunks_processed;
    event.processed_candidates = loop.processed_candidates + values.window_processed;
    event.next_offset = loop.next_offset;
    event.has_more = loop.has_more;
    event.local_e_min = result.window_evaluation.local_e_min;
    event.local_e_max = result.window_evaluation.local_e_max;
    event.available_count = values.available_count;
    event.monitoring_index = values.monitoring_index;
    event.adaptive_stride = values.adaptive_stride;
    // A zero stride is reported as 1.
    event.active_stride = values.active_stride == 0 ? 1 : values.active_stride;
    event.secondary_recipe_index = values.secondary_recipe_index;
    event.secondary_index = values.secondary_index;
    event.secondary_jobsize = values.secondary_jobsize;
    event.elapsed_sec = seconds_between(state.start, SolveClock::now());
    // The best structure is copied into the event only when requested, given and non-empty.
    if (options.progress_include_best_structure && best != nullptr && !best->sites.empty()) {
        event.best_structure = *best;
        event.best_structure_present = true;
    }
    options.progress_callback(event);
}

bool on_nested_progress(SolveState& state, ChunkContext& chunk, std::int32_t secondary_recipe_index,
                        std::uint64_t secondary_index, std::uint64_t secondary_jobsize,
                        std::uint64_t processed) {
    // Probe chunks never emit. Other chunks emit at processed 0 or 1, at every multiple of 1000
    // and at the last secondary index; for example 999 is skipped and 1000 is emitted.
    if (!chunk.probe &&
        (processed <= 1 || processed % kNestedEventEvery == 0 || secondary_index == secondary_jobsize)) {
        ProgressValues values;
        values.available_count = chunk.window.available_count;
        values.active_stride = chunk.stride;
        values.secondary_recipe_index = secondary_recipe_index;
        values.secondary_index = secondary_index;
        values.secondary_jobsize = secondary_jobsize;
        values.window_processed = processed;
        emit_progress(state, kStageNested, nullptr, values);
    }
    // A negative delta acts as a limit in seconds from the solve start: with -30, once more than
    // 30 s have passed the chunk is marked as budget-reached and false is returned to the
    // evaluator.
    const std::int64_t delta = state.input.options.running_index_delta;
    // Negated as a double: the negation of the most negative integer wraps.
    if (delta < 0 && seconds_between(state.start, SolveClock::now()) > -static_cast<double>(delta)) {
        chunk.budget_reached = true;
        return false;
    }
    return true;
}

// The window's next_offset and has_more are recorded first, so they are current even when an empty
// window or a missing cache makes the call return 0 without evaluating.
std::uint64_t process_solve_chunk(SolveState& state, const PrimarySliceWindow& window, bool /*adaptive*/,
                                  std::uint64_t stride, bool probe) {
    const SolveOptions& options = state.input.options;
    SolveResult& result = state.result;
    result.local_enumeration_loop.next_offset = window.next_offset;
    result.local_enumeration_loop.has_more = window.has_more;
    if (window.decoded_count == 0 || state.cache == nullptr) return 0;

    // The address check skips self-assignment when the caller passes the chunk space's own window.
    if (&window != &state.chunk_space.primary_slice_window) state.chunk_space.primary_slice_window = window;
    ProgressValues chunk_values;
    chunk_values.available_count = window.available_count;
    chunk_values.active_stride = stride;
    if (!probe) emit_progress(state, kStageChunkStarted, nullptr, chunk_values);

    // Both lambdas capture this context by reference, so a budget flag set inside the evaluation
    // is seen after it returns.
    ChunkContext chunk{window, probe, stride, false};
    NestedWindowCallback callback;
    // The nested callback is installed only when something needs it: a time limit given by a
    // negative delta, or a non-probe chunk with a progress callback.
    if (options.running_index_delta < 0 || (!probe && options.progress_callback)) {
        callback = [&state, &chunk](std::int32_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
            return on_nested_progress(state, chunk, a, b, c, d);
        };
    }
    // Asked from inside the window too, so that a window whose other recipes
    // run for hours still reacts to a cancel request and to the budget.
    WindowInterruptCheck interrupt;
    // Without a cancel check and without budget pacing the evaluator receives an empty interrupt
    // check.
    if (options.cancel_check || state.budget_loop) {
        interrupt = [&state, &chunk]() {
            check_cancelled(state);
            if (past_budget(state)) {
                chunk.budget_reached = true;
                return true;
            }
            return false;
        };
    }

    WindowEvaluation evaluation =
        evaluate_window_nested(state.input.ready, state.chunk_space, state.rg_find_factor, state.chop_level,
                               *state.cache, options.enumeration_save_memory, callback, interrupt);
    // A window of the primary recipe alone has no nested level to cut: its
    // stop between candidates is the driver's own budget stop.
    if (chunk.budget_reached && state.input.ready.recipes.size() > 1) {
        result.messages.emplace_back(kBudgetReachedInNestedLine);
    }
    // The count of this window alone is what the caller receives, not the running total.
    const std::uint64_t evaluated = evaluation.local_count_total;
    fold_window(state, evaluation);

    // Passes the running best, which emit_progress includes only when requested and non-empty.
    if (!probe) emit_progress(state, kStageChunk, &result.best.structure, chunk_values);
    return evaluated;
}

// Acts only on paced runs with more windows to come and a non-empty decode, and only every
// heartbeat-th chunk (a heartbeat below 1 counts as 1). The average candidates per chunk so far
// decide: under half the current size halves it, down to chunk_min; over 95% doubles it, up to
// chunk_max. For example, at size 1000 an average of 400 gives 500 and an average of 980 gives
// 2000.
void update_dynamic_chunk_size(SolveState& state, std::uint64_t decoded_count, bool has_more) {
    if (!state.paced_world || !has_more || decoded_count == 0) return;
    const std::uint64_t chunks = state.chunks_processed;
    const std::uint64_t heartbeat = static_cast<std::uint64_t>(std::max<std::int32_t>(state.heartbeat, 1));
    if (chunks == 0 || chunks % heartbeat != 0) return;

    LocalEnumerationLoop& loop = state.result.local_enumeration_loop;
    const double average = static_cast<double>(loop.processed_candidates) / static_cast<double>(chunks);
    // In 64 bits: doubling a large chunk size must not wrap.
    const std::int64_t current = state.chunk_size;
    std::int64_t next = current;
    if (static_cast<double>(current) * 0.5 > average) {
        next = std::max<std::int64_t>(state.chunk_min, current / 2);
    } else if (average > static_cast<double>(current) * 0.95) {
        // current + 1 makes a size of 0 grow to 1, where doubling would leave it at 0.
        next = std::min<std::int64_t>(state.chunk_max, std::max<std::int64_t>(2 * current, current + 1));
    }
    // Whatever the bounds, the size stays within 1 and the int32 maximum; a message is logged only
    // when it changes.
    next = std::clamp<std::int64_t>(next, 1, std::numeric_limits<std::int32_t>::max());
    if (next == current) return;
    state.result.messages.push_back(
        std::string(kSolveLinePrefix) + "mpi_dynamic_chunk_update old=" + std::to_string(current) +
        " new=" + std::to_string(next) + " heartbeat=" + std::to_string(state.heartbeat) +
        " avg_candidates_per_chunk=" + fixed6(average));
    state.chunk_size = static_cast<std::int32_t>(next);
    loop.chunk_limit = state.chunk_size;
}

// The stride is how many candidates to step over so that the rest fit the remaining time:
// available_count divided by the number of candidates that fit in the remaining time at the
// measured cost. For example, 1,000,000 available, 100 s left and 0.001 s per candidate gives
// 100,000 that fit and a stride of 10.
void update_adaptive_running_index(SolveState& state, std::int32_t monitoring_index, std::uint64_t /*offset*/,
                                   std::uint64_t available_count) {
    const SolveOptions& options = state.input.options;
    const SearchSpace& space = state.result.search_space;
    const SolveClock::time_point now = SolveClock::now();
    const double elapsed = seconds_between(state.start, now);
    double window_time = seconds_between(state.timing_start, now);
    // A zero, negative or NaN measurement becomes 1e-12 so that the cost stays positive.
    if (!(window_time > 0.0)) window_time = 1e-12;

    // The ten probes measured since the timing start.
    double cost = window_time * 0.1;
    const bool saturated = space.work_slice.has_saturated_jobsize;
    // With scale_secondary, each non-primary recipe multiplies the cost by a fixed 10 when job
    // sizes are saturated, otherwise by its floating job size or else its integer job size, and
    // also by its random pickup trial count when positive.
    if (state.scale_secondary) {
        for (std::size_t j = 0; j < space.entries.size(); ++j) {
            if (static_cast<std::int64_t>(j) == space.work_slice.primary_recipe_index) continue;
            const RecipeSearchSpace& entry = space.entries[j];
            if (saturated) {
                cost *= 10.0;
            } else if (entry.jobsize_ld > 0.0) {
                cost *= entry.jobsize_ld;
            } else if (entry.jobsize_u64 != 0) {
                cost *= static_cast<double>(entry.jobsize_u64);
            }
            if (entry.random_pickup_trial > 0) cost *= static_cast<double>(entry.random_pickup_trial);
        }
    }
    const double remaining = state.budget_sec - elapsed;

    std::uint64_t local_stride = 1;
    // With no time left, no measurable cost or nothing available, the stride stays at 1.
    if (remaining > 0.0 && cost > 0.0 && available_count > 0) {
        const double s = static_cast<double>(available_count) / (remaining / cost);
        if (s > 1.0) {
            local_stride = s >= kTwoTo64 ? kTwoTo63 : static_cast<std::uint64_t>(s);
            if (local_stride == 0) local_stride = 1;
        }
    }
    std::uint64_t stride = local_stride;
    if (options.broadcast_hook) {
        // The hook's result replaces the local stride; a returned 0 becomes 1.
        stride = options.broadcast_hook(monitoring_index, local_stride);
        if (stride == 0) stride = 1;
    }
    bool overridden = false;
    // Overrides are applied after the hook, so they win over the synced stride for those two
    // monitoring indices.
    if (monitoring_index == kFirstMonitor && options.adaptive_stride_override_9 != 0) {
        stride = options.adaptive_stride_override_9;
        overridden = true;
    } else if (monitoring_index == kLastProbe && options.adaptive_stride_override_19 != 0) {
        stride = options.adaptive_stride_override_19;
        overridden = true;
    }
    state.current_stride = stride;
    // Only set here, never cleared: on a multi-rank run, a last-probe stride of 1 turns the swap
    // refinement off.
    if (state.input.runtime.world_size > 1 && monitoring_index == kLastProbe && stride == 1)
        state.swap_disabled = true;

    // Names the cost model used above in the logged update line.
    const char* cost_model = !state.scale_secondary ? "measured_window"
                             : saturated            ? "legacy_secondary_fixed10"
                                                    : "legacy_secondary_scaled";
    const std::string monitoring = std::to_string(monitoring_index);
    state.result.messages.push_back(std::string(kSolveLinePrefix) +
                                    "adaptive_running_index_update monitoring=" + monitoring +
                                    " stride=" + std::to_string(stride) + " elapsed_sec=" + fixed6(elapsed) +
                                    " target_sec=" + fixed6(state.budget_sec) + " cost_model=" + cost_model);
    if (options.broadcast_hook) {
        state.result.messages.push_back(
            std::string(kSolveLinePrefix) + "adaptive_running_index_sync monitoring=" + monitoring +
            " local_stride=" + std::to_string(local_stride) + " synced_stride=" + std::to_string(stride));
    }
    if (overridden) {
        state.result.messages.push_back(
            std::string(kSolveLinePrefix) + "adaptive_running_index_override monitoring=" + monitoring +
            " local_stride=" + std::to_string(local_stride) + " override_stride=" + std::to_string(stride));
    }

    ProgressValues values;
    values.available_count = available_count;
    values.monitoring_index = monitoring_index;
    values.adaptive_stride = stride;
    values.active_stride = stride;
    emit_progress(state, kStageAdaptiveStride, nullptr, values);
    // Restarts the timing so the next update measures only the probes that follow this one.
    state.timing_start = now;
}

}  // namespace tav
