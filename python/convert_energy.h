// Dict forms of the energy records: the cache's work counters.
#pragma once

#include <pybind11/pybind11.h>

#include "swap_cache.h"

namespace tav::python {

namespace py = pybind11;

// All thirteen counters, in field order.
py::dict cache_stats_to_dict(const CacheStats& stats);

// The swap probe's form: without real_incremental_updates and
// point_incremental_updates.
py::dict cache_stats_to_probe_dict(const CacheStats& stats);

}  // namespace tav::python
