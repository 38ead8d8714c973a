/*
 * Converts the add-sites Monte Carlo records between Python dicts and their C++ structs. Reading a
 * spec goes top-down: the spec takes its mesh vector and scalars, then builds each added kind, and
 * each added kind builds its neighbor rules. The expected dict layout is therefore spec, then
 * added_kinds, then neighbor_kinds. Options read only three keys, while results and the parsed
 * spec file are written with fixed key sets. The spec file's added kinds reuse the same added-kind
 * writer, so their nested keys are the ones the spec reader takes.
 */
#include "convert_add_sites.h"

#include <pybind11/stl.h>

#include "convert_structures.h"
#include "dict_access.h"

namespace tav::python {

namespace {

// Builds one neighbor rule from the keys kind, doxidation, dist_min and dist_max;
// added_kind_from_dict applies it to each element of a kind's neighbor_kinds list.
NeighborKind neighbor_kind_from_dict(const py::dict& d) {
    NeighborKind rule;
    rule.kind = require_string(d, "kind");
    rule.doxidation = require_double(d, "doxidation");
    rule.dist_min = require_double(d, "dist_min");
    rule.dist_max = require_double(d, "dist_max");
    return rule;
}

AddedKind added_kind_from_dict(const py::dict& d) {
    AddedKind kind;
    kind.kind = require_string(d, "kind");
    kind.n_added = require_int(d, "n_added");
    kind.oxidation = require_double(d, "oxidation");
    // Each list element goes through neighbor_kind_from_dict, so a rule dict uses the same four
    // keys that added_kind_to_dict writes.
    kind.neighbor_kinds = read_list(d, "neighbor_kinds", neighbor_kind_from_dict);
    return kind;
}

// Inverse of added_kind_from_dict: neighbor rules are written inline with the keys the reader
// takes, so a dict written here can be read back.
py::dict added_kind_to_dict(const AddedKind& kind) {
    py::dict d;
    d["kind"] = kind.kind;
    d["n_added"] = kind.n_added;
    d["oxidation"] = kind.oxidation;
    py::list rules;
    for (const NeighborKind& rule : kind.neighbor_kinds) {
        py::dict r;
        r["kind"] = rule.kind;
        r["doxidation"] = rule.doxidation;
        r["dist_min"] = rule.dist_min;
        r["dist_max"] = rule.dist_max;
        rules.append(r);
    }
    d["neighbor_kinds"] = rules;
    return d;
}

}  // namespace

AddSitesMonteCarloSpec add_sites_monte_carlo_spec_from_dict(const py::dict& d) {
    AddSitesMonteCarloSpec spec;
    // add_meshes is read as a three-component sequence through vec3_from_sequence.
    spec.add_meshes = vec3_from_sequence(item(d, "add_meshes"));
    spec.min_distance_between_added_sites = require_double(d, "min_distance_between_added_sites");
    spec.n_monte_carlo = require_int(d, "n_monte_carlo");
    spec.monte_carlo_monitor_index = require_int(d, "monte_carlo_monitor_index");
    spec.added_kinds = read_list(d, "added_kinds", added_kind_from_dict);
    return spec;
}

// Only random_seed, rg_find_factor and chop_level are consulted; any other key in the dict is not
// read.
AddSitesMonteCarloOptions add_sites_monte_carlo_options_from_dict(const py::dict& d) {
    AddSitesMonteCarloOptions options;
    read_optional(d, "random_seed", options.random_seed);
    read_optional(d, "rg_find_factor", options.rg_find_factor);
    read_optional(d, "chop_level", options.chop_level);
    return options;
}

py::dict add_sites_monte_carlo_result_to_dict(const AddSitesMonteCarloResult& result) {
    py::dict d;
    d["success"] = result.success;
    d["best_structure"] = structure_to_dict(result.best_structure);
    d["best_energy"] = result.best_energy;
    d["accepted_trials"] = result.accepted_trials;
    d["attempted_trials"] = result.attempted_trials;
    d["log"] = result.log;
    return d;
}

// Besides the spec's own keys, this writer also sets present and n_add_kind, which
// add_sites_monte_carlo_spec_from_dict does not read.
py::dict add_sites_monte_carlo_spec_file_to_dict(const AddSitesMonteCarloSpecFile& file) {
    py::dict d;
    d["present"] = file.present;
    d["n_add_kind"] = file.n_add_kind;
    d["add_meshes"] = vec3_to_list(file.add_meshes);
    d["min_distance_between_added_sites"] = file.min_distance_between_added_sites;
    d["n_monte_carlo"] = file.n_monte_carlo;
    d["monte_carlo_monitor_index"] = file.monte_carlo_monitor_index;
    py::list kinds;
    for (const AddedKind& kind : file.added_kinds) kinds.append(added_kind_to_dict(kind));
    d["added_kinds"] = kinds;
    return d;
}

}  // namespace tav::python
