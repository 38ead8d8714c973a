/*
 * Writes the swap cache's work counters to a Python dict through one shared builder. A flag
 * decides whether the real and point incremental-update counters are included: the full form sets
 * it and the probe form clears it.
 */
#include "convert_energy.h"

namespace tav::python {

namespace {

// Keys follow the counters' field order. With the flag off, the two incremental keys are skipped
// and the other eleven keep their relative order.
py::dict stats_dict(const CacheStats& stats, bool with_incremental_updates) {
    py::dict d;
    d["full_evaluations"] = stats.full_evaluations;
    d["diff_evaluations"] = stats.diff_evaluations;
    d["real_cache_evaluations"] = stats.real_cache_evaluations;
    if (with_incremental_updates) d["real_incremental_updates"] = stats.real_incremental_updates;
    d["point_cache_evaluations"] = stats.point_cache_evaluations;
    if (with_incremental_updates) d["point_incremental_updates"] = stats.point_incremental_updates;
    d["recip_cache_evaluations"] = stats.recip_cache_evaluations;
    d["recip_state_rebuilds"] = stats.recip_state_rebuilds;
    d["recip_incremental_updates"] = stats.recip_incremental_updates;
    d["recip_fallback_evaluations"] = stats.recip_fallback_evaluations;
    d["diff_cache_enabled"] = stats.diff_cache_enabled;
    d["real_pair_terms"] = stats.real_pair_terms;
    d["recip_kpoint_terms"] = stats.recip_kpoint_terms;
    return d;
}

}  // namespace

py::dict cache_stats_to_dict(const CacheStats& stats) { return stats_dict(stats, true); }

py::dict cache_stats_to_probe_dict(const CacheStats& stats) { return stats_dict(stats, false); }

}  // namespace tav::python
