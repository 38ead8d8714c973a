/*
 * Reads the swap loop's options from a dict and writes its result, including the committed swaps
 * and the final structure, back as nested dicts.
 */
#include "convert_swap_loop.h"

#include <pybind11/stl.h>

#include "convert_energy.h"
#include "convert_structures.h"
#include "dict_access.h"

namespace tav::python {

namespace {

// The swap result lists a site's charge right after its kind, unlike the
// structure dict form.
py::dict swap_site_to_dict(const Site& site) {
    py::dict d;
    d["kind"] = site.kind;
    d["oxidation"] = site.oxidation;
    d["x"] = site.x;
    d["y"] = site.y;
    d["z"] = site.z;
    return d;
}

}  // namespace

// Each key overwrites its field only when present. Entries of starting_sites each go through
// site_from_dict, so a site missing a required key raises.
SwapLoopOptions swap_loop_options_from_dict(const py::dict& d) {
    SwapLoopOptions options;
    read_optional(d, "mode", options.mode);
    read_optional(d, "max_swap", options.max_swap);
    read_optional(d, "rg_find_factor", options.rg_find_factor);
    read_optional(d, "chop_level", options.chop_level);
    options.starting_sites = read_optional_list(d, "starting_sites", site_from_dict);
    return options;
}

py::dict committed_swap_to_dict(const CommittedSwap& swap) {
    py::dict d;
    d["round"] = swap.round;
    d["recipe_index"] = swap.recipe_index;
    d["site_a_supercell_index"] = swap.site_a_supercell_index;
    d["site_b_supercell_index"] = swap.site_b_supercell_index;
    d["kind_a_before"] = swap.kind_a_before;
    d["kind_b_before"] = swap.kind_b_before;
    d["energy_after"] = swap.energy_after;
    d["denrg"] = swap.denrg;
    return d;
}

py::dict swap_loop_result_to_dict(const SwapLoopResult& result) {
    py::dict d;
    // Only the site builder differs from the plain structure form; title, lattice, sites and
    // fractional_coordinates are written the same way.
    d["final_structure"] = structure_to_dict(result.final_structure, swap_site_to_dict);
    d["initial_total_energy"] = result.initial_total_energy;
    d["final_total_energy"] = result.final_total_energy;
    d["de_min_swap"] = result.de_min_swap;
    d["swap_count"] = result.swap_count;
    d["stopped_by_max_swap"] = result.stopped_by_max_swap;
    d["stopped_by_no_improvement"] = result.stopped_by_no_improvement;
    d["cache_stats"] = cache_stats_to_dict(result.cache_stats);
    py::list swaps;
    // Swaps are written in vector order, one dict each; an empty vector gives an empty list.
    for (const CommittedSwap& swap : result.committed_swaps) swaps.append(committed_swap_to_dict(swap));
    d["committed_swaps"] = swaps;
    // log passes through pybind11's caster unchanged.
    d["log"] = result.log;
    return d;
}

}  // namespace tav::python
