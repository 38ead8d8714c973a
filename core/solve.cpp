/*
 * Runs one solve of a ready model: it checks the input, computes the reference Ewald energy,
 * measures the search space and this rank's slice, then walks the primary recipe's range in
 * windows and evaluates each one as a chunk. The walk runs either as a plain loop capped by a
 * chunk count, or as a time-budget loop whose single-candidate probe chunks feed the adaptive
 * stride. Afterwards solve fills the local reduction, the best and worst snapshots and the report
 * lines, and falls back to the canonical structure when nothing was evaluated. It then runs the
 * optional swap phase and checks the four reported energies last. SolveState carries everything
 * the loops and chunk processing share, while PrimaryWalk keeps the walk's offset, parity and
 * scratch lists between windows. In dynamic mode an external scheduler hook hands out positions,
 * and every rank must make the same hook and broadcast calls.
 */
#include "solve.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "canonical_models.h"
#include "chunk_scheduler.h"
#include "ewald.h"
#include "interrupt_throttle.h"
#include "model_checks.h"
#include "number_text.h"
#include "search_space.h"
#include "solve_chunks.h"
#include "swap_cache.h"
#include "swap_loop.h"

namespace tav {

namespace {

constexpr const char* kSolveCall = "solve";
constexpr const char* kSingleConfigSuffix = " *single_config";
constexpr const char* kSwapBestSuffix = "::swap_best";
constexpr double kSaturatedBudgetSec = 3600.0;
constexpr const char* kStartingSitesField = "swap_loop_starting_sites";

std::string line(const std::string& text) { return std::string(kSolveLinePrefix) + text; }
std::string fixed6(double value) { return format_fixed(value, 6); }
std::string flag(bool value) { return format_flag(value); }

// Values above the largest 32-bit signed integer become that maximum instead of wrapping to a
// negative size.
std::int32_t clamp_to_int32(std::uint64_t value) {
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(value, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
}

// Saturates instead of wrapping: adding 5 to the maximum minus 1 returns the maximum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// The compiler builtin reports whether the product overflowed, and an overflowing product
// saturates at the maximum.
std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

// The walk over this rank's primary range: the offset, the decoder's
// scratch lists and parity, and the scheduler step of dynamic mode.
//
// In dynamic mode the scheduler hands out walk positions, position k being
// the candidate offset k times the stride in force, so that chunks decoded
// at a stride neither overlap nor leave gaps in the static walk's set.
class PrimaryWalk {
public:
    // The offset starts at the caller's local_enumeration_offset. A decode poll is installed only
    // when a cancel check exists, and it throws kSolveCancelledMessage out of the decode once the
    // throttle reports a stop.
    PrimaryWalk(SolveState& state, bool dynamic, std::uint64_t available, const ModelIdentity& model)
        : state_(state),
          dynamic_(dynamic),
          available_(available),
          model_(model),
          offset_(state.input.options.local_enumeration_offset),
          throttle_(state.input.options.cancel_check) {
        if (state.input.options.cancel_check) {
            decode_poll_ = [this] {
                if (throttle_.stop_requested()) throw std::runtime_error(kSolveCancelledMessage);
            };
        }
    }
    // The decode poll points at this walk.
    PrimaryWalk(const PrimaryWalk&) = delete;
    PrimaryWalk& operator=(const PrimaryWalk&) = delete;

    // The scheduler's say before a chunk; false ends the loop. A probe asks
    // for the one position it decodes and leaves the chunk size alone.
    bool schedule(bool local_has_more, bool probe = false) {
        // A static walk never consults the scheduler.
        if (!dynamic_) return true;
        const std::int32_t asked = probe ? 1 : state_.chunk_size;
        // The hook gets the current offset, the size asked for, whether this rank still has
        // positions, the primary range size and the model identity. The flag it receives is false
        // once a window reached the range end or the caller passed false.
        const DynamicChunkDecision decision = state_.input.options.dynamic_chunk_hook(
            offset_, asked, local_has_more && positions_left_, available_, model_);
        check_ranks_agree(decision);
        LocalEnumerationLoop& loop = state_.result.local_enumeration_loop;
        if (!probe) {
            // A chunk limit below 2, zero or negative included, becomes 1, and loop.chunk_limit
            // mirrors the size in force for the result.
            state_.chunk_size = decision.chunk_limit < 2 ? 1 : decision.chunk_limit;
            loop.chunk_limit = state_.chunk_size;
        }
        // No more work, or a limit below 1 even when more work is claimed, ends the walk and marks
        // the loop as having nothing more.
        if (!decision.has_more || decision.chunk_limit < 1) {
            loop.has_more = false;
            return false;
        }
        // The scheduler's offset is a walk position, turned into a candidate offset in decode.
        position_ = decision.offset;
        return true;
    }

    // Decodes the next window straight into the search space that the
    // chunk's evaluation reads, saving a copy of a possibly large window;
    // the first one is also kept in the result.
    const PrimarySliceWindow& decode(std::int32_t count, std::uint64_t stride) {
        SolveResult& result = state_.result;
        // Position k at stride s is offset k·s. The product saturates, so a huge position decodes
        // as an empty window past the range instead of wrapping back into it.
        if (dynamic_) offset_ = multiply_saturating(position_, stride == 0 ? 1 : stride);
        PrimarySliceWindow& window = state_.chunk_space.primary_slice_window;
        window = decode_primary_slice(state_.input.ready, result.search_space, offset_, count, stride,
                                      parity_, &scratch_a_, &scratch_b_, decode_poll_);
        // The window's starting offset is kept for the probes' stride update and for jump.
        decoded_from_ = offset_;
        positions_left_ = window.has_more;
        if (first_) {
            result.search_space.primary_slice_window = window;
            first_ = false;
        }
        // No chunk processing follows an empty window, so the loop's resume point and has_more are
        // recorded here.
        if (window.decoded_count == 0) {
            result.local_enumeration_loop.next_offset = window.next_offset;
            result.local_enumeration_loop.has_more = window.has_more;
        }
        return window;
    }

    void advance(const PrimarySliceWindow& window) {
        // Carries both the offset and the parity forward, so the scratch lists keep alternating
        // across windows.
        offset_ = window.next_offset;
        parity_ = window.parity;
    }

    // Restarts the walk a stride past the last decoded position.
    void jump(std::uint64_t stride) { offset_ = add_saturating(decoded_from_, stride); }

    std::uint64_t decoded_from() const { return decoded_from_; }

    // In dynamic mode every rank must make the same exchanges, so only the
    // scheduler ends the loop: a window that holds nothing or reaches the
    // end of the range does not.
    bool dynamic() const { return dynamic_; }

private:
    SolveState& state_;
    bool dynamic_;
    // The primary range size, sent to the scheduler with every request.
    std::uint64_t available_;
    ModelIdentity model_;
    // The candidate offset into the range where the next window starts.
    std::uint64_t offset_;
    // The scheduler's last answer, in walk positions rather than candidates.
    std::uint64_t position_ = 0;
    // Whether this rank's last window ended before the range did; once it
    // has not, every later position lies past the range too.
    bool positions_left_ = true;
    std::uint64_t decoded_from_ = 0;
    bool parity_ = true;
    // Set until the first decode, whose window is also stored in the result's search space.
    bool first_ = true;
    std::vector<std::int32_t> scratch_a_;
    std::vector<std::int32_t> scratch_b_;
    // A large window's decode asks the cancel check at the solve's pace.
    InterruptThrottle throttle_;
    DecodePoll decode_poll_;
};

// Decodes and processes windows of state.chunk_size candidates at one fixed stride. It stops when
// the range runs out, the chunk cap is reached (unless exhaust_all is set), the scheduler
// declines, or check_cancelled stops it.
void run_plain_loop(SolveState& state, PrimaryWalk& walk, std::uint64_t stride) {
    const SolveOptions& options = state.input.options;
    const LocalEnumerationLoop& loop = state.result.local_enumeration_loop;
    std::int64_t chunk_counter = 0;
    while (true) {
        check_cancelled(state);
        // max_chunks is at least 1 (set in solve), so at least one chunk is attempted.
        if (!options.enumeration_exhaust_all && chunk_counter >= loop.max_chunks) break;
        if (!walk.schedule(true)) break;
        const PrimarySliceWindow& window = walk.decode(state.chunk_size, stride);
        // For a static walk an empty window means the range is used up; a dynamic rank keeps
        // looping so that its scheduler exchanges stay in step with the other ranks.
        if (window.decoded_count == 0 && !walk.dynamic()) break;
        if (window.decoded_count > 0) {
            process_solve_chunk(state, window, false, stride, false);
            update_dynamic_chunk_size(state, window.decoded_count, window.has_more);
            check_cancelled(state);
            walk.advance(window);
        }
        if (!window.has_more && !walk.dynamic()) break;
        // Also counted for empty dynamic windows, so the cap bounds the scheduler rounds as well.
        ++chunk_counter;
    }
}

// The stride broadcast is collective: a rank whose loop ended before probe
// 9 or 19 still takes part in the exchanges that the other ranks make there,
// so that none of them waits alone. The values are not used.
void catch_up_stride_broadcasts(const SolveState& state, std::int64_t probe) {
    // Only a run of more than one rank with a broadcast hook takes part. A probe counter at or
    // below a monitor probe means that probe's broadcast never ran on this rank, so it is made now
    // with the current stride.
    const BroadcastHook& broadcast = state.input.options.broadcast_hook;
    if (!broadcast || state.input.runtime.world_size < 2) return;
    for (const std::int32_t monitor : {kFirstMonitor, kLastProbe}) {
        if (probe <= monitor) broadcast(monitor, state.current_stride);
    }
}

// Runs single-candidate probe chunks up to kLastProbe and full chunks after them, until the time
// since the solve's start exceeds the budget. At probes kFirstMonitor and kLastProbe,
// update_adaptive_running_index is called with the probe number, the window's starting offset and
// the range size, and the walk then jumps by the stride in force.
void run_time_budget_loop(SolveState& state, PrimaryWalk& walk, double budget, std::uint64_t initial_stride,
                          bool saturated) {
    const SolveOptions& options = state.input.options;
    SolveResult& result = state.result;
    state.current_stride = initial_stride;
    state.budget_loop = true;
    state.budget_sec = budget;
    state.timing_start = SolveClock::now();
    // A saturated jobsize forces scale_secondary on whatever the option says.
    state.scale_secondary = options.adaptive_stride_scale_secondary || saturated;
    state.swap_disabled = false;
    result.messages.push_back(line("legacy_adaptive_running_index=true target_sec=" + fixed6(budget)));
    if (saturated) {
        result.messages.push_back(
            line("legacy_long_double_auto_adaptive=true target_sec=" + fixed6(kSaturatedBudgetSec) +
                 " initial_stride=" + std::to_string(initial_stride)));
    }

    // Probes are numbered from 0; every chunk while probe <= kLastProbe is a probe.
    std::int64_t probe = 0;
    std::int64_t chunk_counter = 0;
    // Dynamic mode: this rank's clock has passed the budget. The ranks stop
    // together when rank 0 reports it to the scheduler.
    bool budget_reached = false;
    while (true) {
        check_cancelled(state);
        const bool is_probe = probe <= kLastProbe;
        // Probes are exempt from the chunk cap, so the probe sequence completes unless the range
        // or the scheduler ends it first.
        if (!options.enumeration_exhaust_all && !is_probe &&
            chunk_counter >= result.local_enumeration_loop.max_chunks) {
            break;
        }
        if (!walk.schedule(!budget_reached, is_probe)) break;
        // The probes up to kFirstMonitor walk at the initial stride; later windows use the stride
        // that the adaptive update left in state.current_stride.
        const std::uint64_t decode_stride = probe <= kFirstMonitor ? initial_stride : state.current_stride;
        const PrimarySliceWindow& window = walk.decode(is_probe ? 1 : state.chunk_size, decode_stride);
        if (window.decoded_count == 0 && !walk.dynamic()) break;
        if (window.decoded_count > 0) {
            // Probes are processed at stride 1 and flagged as probes; full chunks report the
            // current stride.
            process_solve_chunk(state, window, true, is_probe ? 1 : state.current_stride, is_probe);
            update_dynamic_chunk_size(state, window.decoded_count, window.has_more);
            check_cancelled(state);
        }

        // Elapsed time runs from the solve's start, so the setup and the reference Ewald sum count
        // against the budget.
        const double elapsed = seconds_between(state.start, SolveClock::now());
        if (elapsed > budget && !budget_reached) {
            result.local_enumeration_loop.has_more = window.has_more;
            result.messages.push_back(line("adaptive_time_budget_reached elapsed_sec=" + fixed6(elapsed) +
                                           " target_sec=" + fixed6(budget)));
            // A static rank stops at once. A dynamic rank keeps asking the scheduler, now passing
            // false for its remaining positions, until the scheduler ends the loop for every rank.
            if (!walk.dynamic()) break;
            budget_reached = true;
        }
        if (window.decoded_count > 0) walk.advance(window);
        if (!is_probe) {
            ++chunk_counter;
        } else {
            if (probe == kFirstMonitor || probe == kLastProbe) {
                update_adaptive_running_index(state, static_cast<std::int32_t>(probe), walk.decoded_from(),
                                              window.available_count);
                // The jump overrides the advance just made, so the next window starts one stride,
                // as just updated, past this probe's start.
                walk.jump(state.current_stride);
            }
            ++probe;
        }
        if (!window.has_more && !walk.dynamic()) break;
    }
    state.budget_loop = false;
    catch_up_stride_broadcasts(state, probe);
}

// The canonical structure of every recipe at its first candidate, or the
// canonical expansion when some recipe has no first candidate.
Structure cache_structure(const ReadyModel& ready, const SearchSpace& space) {
    const bool all_first =
        std::all_of(space.entries.begin(), space.entries.end(),
                    [](const RecipeSearchSpace& e) { return !e.first_candidate_labels.empty(); });
    // A recipe without first-candidate labels leaves no full candidate to assemble, so the
    // canonical expansion is used instead.
    if (!all_first) return build_canonical_structure(ready);
    std::vector<CandidateWindowEntry> slots;
    slots.reserve(space.entries.size());
    for (const RecipeSearchSpace& entry : space.entries) {
        // Each slot is candidate 1 of its recipe, built from the indices and labels that
        // analyze_recipe decoded.
        slots.push_back(CandidateWindowEntry{1, entry.first_candidate_indices, entry.first_candidate_labels});
    }
    return structure_from_ready_model(build_candidate_model(ready, space, slots));
}

// Appends the report lines: the reference energy, then the primary slice and first candidate as
// 1-based numbers. The window and loop counters are added only when a window was kept or
// candidates were processed.
void write_summary(const SolveState& state, const EwaldEnergy& reference) {
    const SolveOptions& options = state.input.options;
    SolveResult& result = state.result;
    std::vector<std::string>& out = result.messages;
    const SearchSpace& space = result.search_space;
    const WorkSlice& slice = space.work_slice;
    const LocalEnumerationLoop& loop = result.local_enumeration_loop;

    out.push_back(line("single-configuration shared-Ewald path reached"));
    out.push_back(format_energy_line(reference.rg_find_factor, reference.total, reference.n_sites,
                                     kSingleConfigSuffix));
    if (space.primary_recipe_index >= 0)
        out.push_back(line("primary_recipe_index=" + std::to_string(space.primary_recipe_index)));
    if (slice.primary_recipe_index >= 0 &&
        static_cast<std::size_t>(slice.primary_recipe_index) < slice.recipe_ranges.size()) {
        const RecipeRange& range = slice.recipe_ranges[static_cast<std::size_t>(slice.primary_recipe_index)];
        out.push_back(
            line("primary_slice=" + std::to_string(range.start + 1) + ":" + std::to_string(range.end + 1)));
    }
    if (space.first_enumeration.recipe_index >= 0) {
        out.push_back(
            line("first_enumeration_index=" + std::to_string(space.first_enumeration.candidate_index)));
    }
    const PrimarySliceWindow& window = space.primary_slice_window;
    if (!window.candidates.empty() || loop.processed_candidates > 0) {
        out.push_back(line("primary_slice_window_size=" + std::to_string(window.candidates.size())));
        out.push_back(line("primary_slice_available=" + std::to_string(window.available_count)));
        out.push_back(line("primary_slice_decoded=" + std::to_string(window.decoded_count)));
        // Reports the starting offset requested in the options, not where the walk ended.
        out.push_back(line("primary_slice_offset=" + std::to_string(options.local_enumeration_offset)));
        out.push_back(line("primary_slice_next_offset=" + std::to_string(window.next_offset)));
        out.push_back(line("primary_slice_has_more=" + flag(window.has_more)));
        out.push_back(line("local_loop_exhaust_all=" + flag(options.enumeration_exhaust_all)));
        out.push_back(line("local_chunks_processed=" + std::to_string(loop.processed_chunks)));
        out.push_back(line("local_candidates_processed=" + std::to_string(loop.processed_candidates)));
        out.push_back(line("local_loop_next_offset=" + std::to_string(loop.next_offset)));
        out.push_back(line("local_loop_has_more=" + flag(loop.has_more)));
        out.push_back(line("local_reduce_rank=" + std::to_string(result.local_reduction.rank)));
        out.push_back(line("local_reduce_world_size=" + std::to_string(result.local_reduction.world_size)));
    }
}

// Called only with a non-empty table, so the extremes are real energies.
void write_table_lines(SolveResult& result) {
    const EnergyTable& table = result.energy_table;
    result.messages.push_back(line("enumeration_local_min=" + fixed6(table.min_e)));
    result.messages.push_back(line("enumeration_local_max=" + fixed6(table.max_e)));
    result.messages.push_back(line("enumeration_local_count=" + std::to_string(table.count)));
}

// Counters of the incremental energy cache that chunk evaluation used.
void write_cache_lines(SolveResult& result, const CacheStats& stats) {
    result.messages.push_back(line("enumeration_incremental_mEwald=true"));
    result.messages.push_back(
        line("enumeration_mEwald_diff_evaluations=" + std::to_string(stats.diff_evaluations)));
    result.messages.push_back(
        line("enumeration_mEwald_real_updates=" + std::to_string(stats.real_incremental_updates)));
    result.messages.push_back(
        line("enumeration_mEwald_recip_updates=" + std::to_string(stats.recip_incremental_updates)));
}

// The first entry of the extreme, as the energy and the candidate index give it.
const Snapshot* find_entry_snapshot(const std::vector<WindowEvaluationEntry>& entries, std::uint64_t index,
                                    double energy) {
    // Requires both the index and the exact energy to match and returns the first such entry; when
    // nothing matches, it returns nullptr and the caller's snapshot stays as it was.
    for (const WindowEvaluationEntry& entry : entries) {
        if (entry.candidate_index == index && entry.energy == energy) return &entry.snapshot;
    }
    return nullptr;
}

// Unless the adaptive stride of several ranks turns it off on the way.
bool swap_phase_requested(const SolveOptions& options) {
    return options.swap_loop_enabled && options.max_swap > 0;
}

// Seed source 3 falls back to the canonical start when the list is empty.
bool seeds_from_starting_sites(const SolveOptions& options) {
    return options.swap_loop_seed_source == kSwapSeedStartingSites &&
           !options.swap_loop_starting_sites.empty();
}

// The swap phase's own start, checked before the enumeration rather than by
// the swap loop after it, which on a long solve is hours later; a list that
// no swap phase takes is not looked at.
void check_swap_starting_sites(const SolveInput& input) {
    const SolveOptions& options = input.options;
    if (!swap_phase_requested(options) || !seeds_from_starting_sites(options)) return;
    const std::vector<Site>& sites = options.swap_loop_starting_sites;
    // The list must hold exactly one site per supercell site.
    if (sites.size() != supercell_site_count(input.ready)) {
        throw std::runtime_error(kSwapStartingSitesMessage);
    }
    check_finite_sites(kStartingSitesField, sites);
}

// Seeds the pairwise swap loop in priority order: the external starting sites first, then, when
// samples exist, the enumeration's best or worst structure as the seed source asks, and otherwise
// the canonical start. The result may replace the best snapshot and widen the summary's extremes.
void run_swap_phase(SolveState& state) {
    const SolveInput& input = state.input;
    const SolveOptions& options = input.options;
    SolveResult& result = state.result;
    LocalReduction& reduction = result.local_reduction;
    const std::string& prefix = input.ready.output_prefix;

    ProgressValues swap_values;
    emit_progress(state, kStageSwapStarted, nullptr, swap_values);

    SwapLoopOptions swap_options;
    // Any mode other than first improvement runs best improvement.
    swap_options.mode = options.swap_loop_mode == kSwapModeFirstImprovement ? kSwapModeFirstImprovement
                                                                            : kSwapModeBestImprovement;
    swap_options.max_swap = options.max_swap;
    swap_options.rg_find_factor = state.rg_find_factor;
    swap_options.chop_level = state.chop_level;
    swap_options.cancel_check = options.cancel_check;

    // Read before the swap can set has_samples, so it tells whether the enumeration itself
    // evaluated anything.
    const bool had_samples = reduction.has_samples;
    std::int32_t seed_source = kSwapSeedCanonical;
    bool from_window = false;
    bool from_external = false;
    // Starting sites take precedence even without samples; a window seed also needs a snapshot
    // that has sites.
    if (seeds_from_starting_sites(options)) {
        swap_options.starting_sites = options.swap_loop_starting_sites;
        seed_source = kSwapSeedStartingSites;
        from_external = true;
    } else if (had_samples) {
        if (options.swap_loop_seed_source == kSwapSeedBest && !result.best.structure.sites.empty()) {
            swap_options.starting_sites = result.best.structure.sites;
            seed_source = kSwapSeedBest;
            from_window = true;
        } else if (options.swap_loop_seed_source == kSwapSeedWorst && !result.worst.structure.sites.empty()) {
            swap_options.starting_sites = result.worst.structure.sites;
            seed_source = kSwapSeedWorst;
            from_window = true;
        }
    }

    SwapLoopResult swap = compute_swap_loop(input.ready, swap_options);
    reduction.local_de_min_swap = swap.de_min_swap;
    reduction.local_swap_count = swap.swap_count;
    const double final_energy = swap.final_total_energy;

    // A swap phase that committed nothing changed no structure: a full
    // energy a rounding error below the enumeration's is no new best.
    const bool swapped = swap.swap_count > 0;
    // Without samples the swap result is the only structure and always becomes the best; with
    // samples it replaces the best only when it is strictly lower after at least one committed
    // swap.
    if (!had_samples || (swapped && final_energy < result.best.energy)) {
        result.best = Snapshot{swap.final_structure, final_energy, prefix + kSwapBestSuffix};
        reduction.local_best_structure = swap.final_structure;
        reduction.local_best_structure_present = true;
    }
    SolveSummary& summary = result.summary;
    // The summary takes both extremes, but the reduction moves only its minimum; the reduction's
    // worst structure and energy table stay the enumeration's.
    if (had_samples && swapped) {
        if (final_energy < summary.global_e_min) summary.global_e_min = final_energy;
        if (final_energy > summary.global_e_max) summary.global_e_max = final_energy;
        if (final_energy < reduction.local_e_min) reduction.local_e_min = final_energy;
    } else if (!had_samples) {
        summary.global_e_min = final_energy;
        summary.global_e_max = final_energy;
        summary.global_count_total = 1;
        reduction.has_samples = true;
        reduction.local_e_min = final_energy;
        reduction.local_e_max = final_energy;
        reduction.local_worst_structure = swap.final_structure;
        reduction.local_worst_structure_present = true;
        reduction.local_best_candidate_index = 0;
        reduction.local_worst_candidate_index = 0;
        add_energy(reduction.local_energy_table, final_energy);
        result.energy_table = reduction.local_energy_table;
    }

    std::vector<std::string>& out = result.messages;
    out.push_back(line("swap_loop_enabled=true mode=" + std::to_string(swap_options.mode) +
                       " max_swap=" + std::to_string(options.max_swap)));
    out.push_back(line("swap_seeded_from_window=" + flag(from_window)));
    out.push_back(line("swap_seeded_from_external=" + flag(from_external)));
    out.push_back(line("swap_seed_source=" + std::to_string(seed_source)));
    out.push_back(line("swap_initial_e=" + fixed6(swap.initial_total_energy)));
    out.push_back(line("swap_final_e=" + fixed6(swap.final_total_energy)));
    out.push_back(line("de_min_swap=" + fixed6(swap.de_min_swap)));
    out.push_back(line("swap_count=" + std::to_string(swap.swap_count)));
    // The verification line is added only when the swap loop produced one.
    if (!swap.verification.empty()) out.push_back(swap.verification);
    out.push_back(line("swap_stopped_by_max_swap=" + flag(swap.stopped_by_max_swap)));
    out.push_back(line("swap_stopped_by_no_improvement=" + flag(swap.stopped_by_no_improvement)));

    emit_progress(state, kStageSwapDone, nullptr, swap_values);
}

// The energies that the result reports; every other one lies between them.
void check_reported_energies(const SolveResult& result) {
    check_finite_energy(kSolveCall, kBestEnergyQuantity, result.best.energy);
    check_finite_energy(kSolveCall, "the worst energy", result.worst.energy);
    check_finite_energy(kSolveCall, "the lowest energy", result.summary.global_e_min);
    check_finite_energy(kSolveCall, "the highest energy", result.summary.global_e_max);
}

}  // namespace

// The order matters: the search space and work slice must exist before the first enumeration, the
// cache and the chunk_space copy before the walk, and the local reduction before write_summary
// reports it.
SolveResult solve(const SolveInput& input) {
    check_scorable_cell(input.ready);
    check_enumerable_recipes(input.ready);
    check_swap_starting_sites(input);
    SolveResult result;
    SolveState state(input, result);
    state.start = SolveClock::now();
    const SolveOptions& options = input.options;
    const ReadyModel& ready = input.ready;
    const RuntimeConfig& runtime = input.runtime;

    // A rg_find_factor below 1 becomes 1.
    state.rg_find_factor = ready.rg_find_factor < 1 ? 1 : ready.rg_find_factor;
    // A NaN chop level also falls back.
    state.chop_level = ready.chop_level > 0.0 ? ready.chop_level : 8.0;

    // The reference sum and the cache build of a large or elongated cell can
    // run long before the first chunk: the cancel check reaches inside both.
    InterruptThrottle setup_throttle(options.cancel_check);
    // The same poll also serves the cache build and the fallback energy, so every setup step can
    // be cancelled.
    const EwaldPoll setup_poll = [&setup_throttle] {
        if (setup_throttle.stop_requested()) throw std::runtime_error(kSolveCancelledMessage);
    };
    const EwaldEnergy reference =
        compute_ewald_energy(ready, state.rg_find_factor, state.chop_level, setup_poll);
    // At this point the value holds only the time up to the reference energy.
    result.summary.total_cpu_time = seconds_between(state.start, SolveClock::now());

    SearchSpace& space = result.search_space;
    space = analyze_search_space(ready);
    // Dynamic chunking needs the option, a hook and more than one rank; otherwise the ranks split
    // the range statically.
    const bool dynamic = options.mpi_dynamic_chunking && options.dynamic_chunk_hook && runtime.world_size > 1;
    RuntimeConfig slice_runtime = runtime;
    if (dynamic) {
        // The scheduler hands out parts of the whole primary recipe.
        slice_runtime.world_size = 1;
        slice_runtime.rank = 0;
    }
    space.work_slice = compute_work_slice(space, slice_runtime);
    space.first_enumeration = decode_first_enumeration(ready, space);

    LocalEnumerationLoop& loop = result.local_enumeration_loop;
    loop.initial_offset = options.local_enumeration_offset;
    loop.chunk_limit = options.local_enumeration_limit;
    // A max_chunks below 2, zero or negative included, becomes 1.
    loop.max_chunks = options.local_enumeration_max_chunks < 2 ? 1 : options.local_enumeration_max_chunks;
    loop.exhaust_all = options.enumeration_exhaust_all;

    if (options.mpi_dynamic_chunking) {
        result.messages.push_back(line(
            "mpi_dynamic_chunking=true chunk_min=" + std::to_string(options.mpi_chunk_min) +
            " chunk_max=" + std::to_string(options.mpi_chunk_max) +
            " heartbeat=" + std::to_string(options.mpi_scheduler_heartbeat) + " (scheduler hook enabled)"));
    }

    // Pacing values. The 64-bit bounds are clamped into the 32-bit range of
    // the chunk size rather than wrapped.
    state.paced_world = options.mpi_dynamic_chunking && runtime.world_size > 1;
    // For example, a chunk_min of 0 becomes 1, a chunk_max of 5e9 is clamped to the 32-bit signed
    // maximum, and a chunk_max below chunk_min is raised to it.
    state.chunk_min = options.mpi_chunk_min < 2 ? 1 : clamp_to_int32(options.mpi_chunk_min);
    state.chunk_max = std::max(state.chunk_min, clamp_to_int32(options.mpi_chunk_max));
    state.heartbeat = options.mpi_scheduler_heartbeat < 2 ? 1 : options.mpi_scheduler_heartbeat;
    state.chunk_size = options.local_enumeration_limit < 2 ? 1 : options.local_enumeration_limit;
    // Only a paced multi-rank run clamps the starting chunk size into [chunk_min, chunk_max];
    // pacing needs no hook, unlike dynamic mode.
    if (state.paced_world)
        state.chunk_size = std::min(std::max(state.chunk_size, state.chunk_min), state.chunk_max);

    WindowEvaluation& evaluation = result.window_evaluation;
    evaluation.recipe_index = space.work_slice.primary_recipe_index;
    // Infinite starting extremes let the first evaluated energy replace both; they are reset to 0
    // below when nothing was evaluated.
    evaluation.local_e_min = std::numeric_limits<double>::infinity();
    evaluation.local_e_max = -std::numeric_limits<double>::infinity();

    // A zero stride means 1, as in the decoder.
    const std::uint64_t stride = options.local_enumeration_stride == 0 ? 1 : options.local_enumeration_stride;
    std::uint64_t available = 0;
    std::optional<SwapEnergyCache> cache;
    const std::int32_t primary = space.work_slice.primary_recipe_index;
    if (primary >= 0) {
        const auto& ranges = space.work_slice.recipe_ranges;
        if (static_cast<std::size_t>(primary) < ranges.size()) {
            const RecipeRange& range = ranges[static_cast<std::size_t>(primary)];
            // available stays 0 when there is no primary range, and the scheduler is told that
            // size.
            if (range.end >= range.start) available = range.end - range.start + 1;
        }
        // The cache is built only when there is a primary recipe; state.cache points into the
        // optional, which lives until solve returns.
        cache.emplace(cache_structure(ready, space), state.rg_find_factor, state.chop_level, setup_poll);
        state.cache = &*cache;
    }
    // The copy is taken after the slice and first enumeration are set. Windows are decoded into
    // the copy, so result.search_space keeps only the first window.
    state.chunk_space = space;

    // Made once, and only for the scheduler that compares it.
    const ModelIdentity identity =
        dynamic ? identify_model(ready, options, reference.total, reference.n_sites) : ModelIdentity{};
    PrimaryWalk walk(state, dynamic, available, identity);
    // A negative running_index_delta sets a time budget of its magnitude at stride 1, so -30 gives
    // 30 seconds. Otherwise a saturated jobsize runs the budget loop for kSaturatedBudgetSec at
    // the configured stride, and anything else runs the plain loop.
    if (options.running_index_delta < 0) {
        // Negated as a double: the negation of the most negative integer wraps.
        run_time_budget_loop(state, walk, -static_cast<double>(options.running_index_delta), 1, false);
    } else if (space.work_slice.has_saturated_jobsize) {
        run_time_budget_loop(state, walk, kSaturatedBudgetSec, stride, true);
    } else {
        run_plain_loop(state, walk, stride);
    }

    if (evaluation.local_count_total == 0) {
        evaluation.local_e_min = 0.0;
        evaluation.local_e_max = 0.0;
    }
    LocalReduction& reduction = result.local_reduction;
    reduction.rank = runtime.rank;
    // Reports the real world size even in dynamic mode, where the slice was computed as if for one
    // rank.
    reduction.world_size = runtime.world_size < 2 ? 1 : runtime.world_size;
    reduction.primary_recipe_index = space.work_slice.primary_recipe_index;
    reduction.initial_offset = loop.initial_offset;
    reduction.next_offset = loop.next_offset;
    reduction.has_more = loop.has_more;
    reduction.processed_chunks = loop.processed_chunks;
    reduction.processed_candidates = loop.processed_candidates;
    reduction.exhaust_all = options.enumeration_exhaust_all;
    if (evaluation.local_count_total > 0) {
        reduction.has_samples = true;
        reduction.local_e_min = evaluation.local_e_min;
        reduction.local_e_max = evaluation.local_e_max;
        reduction.local_best_candidate_index = evaluation.local_best_candidate_index;
        reduction.local_worst_candidate_index = evaluation.local_worst_candidate_index;
    }

    // The summary starts from the local energy table; when windows were evaluated, the
    // evaluation's extremes replace the table's.
    result.energy_table = reduction.local_energy_table;
    result.summary.global_count_total = result.energy_table.count;
    result.summary.global_e_min = result.energy_table.min_e;
    result.summary.global_e_max = result.energy_table.max_e;
    if (evaluation.local_count_total > 0) {
        result.summary.global_e_min = evaluation.local_e_min;
        result.summary.global_e_max = evaluation.local_e_max;
    }

    write_summary(state, reference);
    const std::string& prefix = ready.output_prefix;
    if (result.energy_table.count > 0) {
        write_table_lines(result);
        // With enumeration_save_memory set, the entries are not searched for snapshots here.
        if (!options.enumeration_save_memory) {
            if (const Snapshot* best = find_entry_snapshot(
                    evaluation.entries, evaluation.local_best_candidate_index, evaluation.local_e_min)) {
                result.best = Snapshot{best->structure, best->energy, prefix + kBestLabelSuffix};
            }
            if (const Snapshot* worst = find_entry_snapshot(
                    evaluation.entries, evaluation.local_worst_candidate_index, evaluation.local_e_max)) {
                result.worst = Snapshot{worst->structure, worst->energy, prefix + kWorstLabelSuffix};
            }
        }
    }
    // Whatever snapshots were found, their energies are set to the summary's extremes, so the
    // reported pair agrees with the summary.
    if (reduction.has_samples) {
        result.best.energy = result.summary.global_e_min;
        result.worst.energy = result.summary.global_e_max;
    }
    if (cache) write_cache_lines(result, cache->stats());

    // Fallbacks: nothing was evaluated. The canonical structure is paired
    // with its own energy, not with the reference energy of the unmodified
    // model.
    if (result.best.label.empty()) {
        Structure canonical = build_canonical_structure(ready);
        const double energy =
            compute_ewald_energy(ready_model_from_structure(canonical, state.rg_find_factor),
                                 state.rg_find_factor, state.chop_level, setup_poll)
                .total;
        result.best = Snapshot{std::move(canonical), energy, prefix + kBestLabelSuffix};
    }
    // Without a worst of its own, the worst copies the best's structure and energy under the worst
    // label.
    if (result.worst.label.empty()) {
        result.worst = Snapshot{result.best.structure, result.best.energy, prefix + kWorstLabelSuffix};
    }
    if (reduction.has_samples) {
        // A snapshot with no sites is not handed to the reduction as a structure.
        if (!result.best.structure.sites.empty()) {
            reduction.local_best_structure = result.best.structure;
            reduction.local_best_structure_present = true;
        }
        if (!result.worst.structure.sites.empty()) {
            reduction.local_worst_structure = result.worst.structure;
            reduction.local_worst_structure_present = true;
        }
    }

    // A swap_disabled set during the adaptive stride skips the swap phase and is reported, even
    // when the options ask for it.
    if (state.swap_disabled) {
        result.messages.push_back(line("swap_disabled_by_adaptive_stride=true"));
    } else if (swap_phase_requested(options)) {
        run_swap_phase(state);
    }
    // Checked last, after the swap phase may have replaced the best and widened the extremes.
    check_reported_energies(result);
    return result;
}

}  // namespace tav
