/*
 * Reads the generalized swap loop's options from a Python dict and writes its result back as one.
 * Site groups and per-site charges are built from nested dicts by their own readers, and element
 * charges reuse the guide's kind-oxidation reader. The result writer nests the structure and the
 * cache counters through the shared structure and energy converters. It then adds per-start
 * summaries and accepted moves through the two writers defined here.
 */
#include "convert_generalized_swap.h"

#include <pybind11/stl.h>

#include "convert_energy.h"
#include "convert_guide.h"
#include "convert_structures.h"
#include "dict_access.h"

namespace tav::python {

namespace {

// Converts each element of a list-like value to T with caller_value. list_items supplies the
// elements as a tuple, and the output is reserved to that size first.
template <typename T>
std::vector<T> cast_elements(const py::handle& value) {
    std::vector<T> out;
    const py::tuple elements = list_items(value);
    out.reserve(elements.size());
    for (const py::handle element : elements) out.push_back(caller_value<T>(element));
    return out;
}

}  // namespace

SiteGroup site_group_from_dict(const py::dict& d) {
    SiteGroup group;
    group.name = require_string(d, "name");
    group.source_kind = require_string(d, "source_kind");
    // allowed is read unconditionally, unlike site_indices, and each entry is cast to std::string.
    group.allowed = cast_elements<std::string>(item(d, "allowed"));
    // Without the key, the group keeps its default site_indices; with it, each index is cast to
    // std::uint64_t.
    if (has_key(d, "site_indices")) {
        group.site_indices = cast_elements<std::uint64_t>(item(d, "site_indices"));
    }
    return group;
}

SiteCharge site_charge_from_dict(const py::dict& d) {
    SiteCharge charge;
    charge.kind = require_string(d, "kind");
    charge.site_group = require_string(d, "site_group");
    charge.oxidation = require_double(d, "oxidation");
    return charge;
}

GeneralizedSwapOptions generalized_swap_options_from_dict(const py::dict& d) {
    GeneralizedSwapOptions options;
    read_optional(d, "number_starts", options.number_starts);
    read_optional(d, "start_index_offset", options.start_index_offset);
    read_optional(d, "start_index_stride", options.start_index_stride);
    read_optional(d, "max_steps_per_start", options.max_steps_per_start);
    read_optional(d, "random_shuffle_steps", options.random_shuffle_steps);
    read_optional(d, "rg_find_factor", options.rg_find_factor);
    read_optional(d, "chop_level", options.chop_level);
    read_optional(d, "improvement_tol", options.improvement_tol);
    read_optional(d, "time_budget_sec", options.time_budget_sec);
    read_optional(d, "seed", options.seed);
    // The three list fields are read after all scalar options. element_charges uses the guide's
    // kind_oxidation_from_dict, so its entries take kind and oxidation keys.
    options.site_groups = read_optional_list(d, "site_groups", site_group_from_dict);
    options.element_charges = read_optional_list(d, "element_charges", kind_oxidation_from_dict);
    options.site_charges = read_optional_list(d, "site_charges", site_charge_from_dict);
    return options;
}

py::dict generalized_swap_start_to_dict(const GeneralizedSwapStart& start) {
    py::dict d;
    d["start_index"] = start.start_index;
    d["initial_energy"] = start.initial_energy;
    d["final_energy"] = start.final_energy;
    d["accepted_moves"] = start.accepted_moves;
    return d;
}

// One accepted move: both sites, their groups, their kinds before the swap, denrg and the energy
// after.
py::dict accepted_swap_move_to_dict(const AcceptedSwapMove& move) {
    py::dict d;
    d["start_index"] = move.start_index;
    d["step"] = move.step;
    d["site_a"] = move.site_a;
    d["site_b"] = move.site_b;
    d["group_a"] = move.group_a;
    d["group_b"] = move.group_b;
    d["kind_a_before"] = move.kind_a_before;
    d["kind_b_before"] = move.kind_b_before;
    d["denrg"] = move.denrg;
    d["energy_after"] = move.energy_after;
    return d;
}

py::dict generalized_swap_result_to_dict(const GeneralizedSwapResult& result) {
    py::dict d;
    d["best_structure"] = structure_to_dict(result.best_structure);
    d["initial_energy"] = result.initial_energy;
    d["best_energy"] = result.best_energy;
    d["starts_evaluated"] = result.starts_evaluated;
    d["accepted_moves"] = result.accepted_moves;
    d["stopped_by_no_improvement"] = result.stopped_by_no_improvement;
    d["group_by_site"] = result.group_by_site;
    // Uses the full counter form, so both incremental-update keys are present, unlike the probe
    // form.
    d["cache_stats"] = cache_stats_to_dict(result.cache_stats);
    py::list starts;
    // One dict per start, in the order the result holds them.
    for (const GeneralizedSwapStart& start : result.starts) {
        starts.append(generalized_swap_start_to_dict(start));
    }
    d["starts"] = starts;
    py::list accepted;
    for (const AcceptedSwapMove& move : result.accepted) accepted.append(accepted_swap_move_to_dict(move));
    d["accepted"] = accepted;
    d["log"] = result.log;
    return d;
}

}  // namespace tav::python
