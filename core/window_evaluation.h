// Scoring of one window of primary candidates: each is combined with every
// candidate of every other recipe, depth first, and each combination's
// energy comes from the solve's incremental Ewald cache.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "interrupt_throttle.h"
#include "records.h"
#include "search_records.h"
#include "search_space.h"
#include "swap_cache.h"

namespace tav {

inline constexpr const char* kCandidateLabelInfix = "::candidate_";

struct WindowEvaluationEntry {
    std::uint64_t candidate_index = 0;  // the primary candidate, counted from 1
    double energy = 0.0;
    std::vector<std::int32_t> candidate_indices;
    std::vector<std::string> candidate_labels;
    Snapshot snapshot;
};

struct WindowEvaluation {
    std::int32_t recipe_index = -1;
    double local_e_min = 0.0;  // 0.0 when nothing was evaluated
    double local_e_max = 0.0;
    std::uint64_t local_best_candidate_index = 0;
    std::uint64_t local_worst_candidate_index = 0;
    std::uint64_t local_count_total = 0;
    EnergyTable stats;
    Snapshot best;
    Snapshot worst;
    bool best_present = false;
    bool worst_present = false;
    std::vector<WindowEvaluationEntry> entries;  // empty when memory is saved
};

// (secondary recipe index, its candidate index or 0 at the start of its
// level, its job size, iterations completed so far) -> false to stop.
// Empty counts as true.
using NestedWindowCallback = std::function<bool(std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t)>;

// The recursive visitor of one nested evaluation: (level, primary entry).
using CandidateWindowCallback = std::function<void(std::uint64_t, const CandidateWindowEntry&)>;

// Asked from inside the evaluation every kInterruptCheckSeconds of work
// (the clock itself is read only every kInterruptClockStride scorings);
// true stops the evaluation, and whatever it throws passes through. It lets
// a caller react to a cancel request or a deadline in windows whose other
// recipes never reach the nested callback, or that have no callback at all.
using WindowInterruptCheck = std::function<bool()>;

// Scores the window held in `search_space.primary_slice_window`. Every
// combination's energy comes from `cache`, which keeps the charges of the
// structure scored last. Exceptions of the decoding, the energy code or the
// hooks pass through; the partial result is then lost. `rg_find_factor` and
// `chop_level` are not read: the cache was built with them.
WindowEvaluation evaluate_window_nested(const ReadyModel& ready, const SearchSpace& search_space,
                                        std::int32_t rg_find_factor, double chop_level,
                                        SwapEnergyCache& cache, bool save_memory,
                                        const NestedWindowCallback& callback,
                                        const WindowInterruptCheck& interrupt = {});

}  // namespace tav
