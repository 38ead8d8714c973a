/*
 * Converts the records the guide tools take and return. Supercell expansion and recipe allocation
 * results are written out as dicts, while primitive cellions and ready-file options are read in
 * from dicts. Results use fixed keys through small private helpers for string logs, cellions and
 * final recipes. Inputs go through the shared dict-access helpers, and only a cellion's kind and n
 * are read unconditionally.
 */
#include "convert_guide_tools.h"

#include "dict_access.h"

namespace tav::python {

namespace {

// Copies lines into a Python list in order; both result logs use it.
py::list strings_to_list(const std::vector<std::string>& lines) {
    py::list out;
    for (const std::string& line : lines) out.append(line);
    return out;
}

// Writes every cellion field, including the need figures and the two recipe flags.
py::dict cellion_to_dict(const Cellion& cellion) {
    py::dict d;
    d["kind"] = cellion.kind;
    d["n_primitive"] = cellion.n_primitive;
    d["oxidation"] = cellion.oxidation;
    d["need"] = cellion.need;
    d["delta_need"] = cellion.delta_need;
    d["skipped_in_other_recipe"] = cellion.skipped_in_other_recipe;
    d["has_recipe"] = cellion.has_recipe;
    return d;
}

// A final recipe holds its source kind, oxidation, pickup settings and vac, followed by one dict
// per modification.
py::dict final_recipe_to_dict(const FinalRecipe& recipe) {
    py::dict d;
    d["from"] = recipe.from_kind;
    d["oxidation"] = recipe.oxidation;
    d["random_pickup"] = recipe.random_pickup;
    d["random_pickup_trial"] = recipe.random_pickup_trial;
    d["vac"] = recipe.vac;
    py::list modifications;
    for (const RecipeModification& modification : recipe.modifications) {
        py::dict md;
        md["to"] = modification.to;
        md["oxidation"] = modification.oxidation;
        // Written under "number" here, unlike the ready model's "count".
        md["number"] = modification.count;
        modifications.append(md);
    }
    d["modifications"] = modifications;
    return d;
}

}  // namespace

py::dict supercell_expansion_result_to_dict(const SupercellExpansionResult& result) {
    py::dict d;
    py::list expansion;
    // The expansion becomes a list of its factors in order.
    for (std::int32_t factor : result.expansion) expansion.append(factor);
    d["expansion"] = expansion;
    d["expanded_n_atom_config"] = result.expanded_n_atom_config;
    d["log"] = strings_to_list(result.log);
    return d;
}

PrimitiveCellion primitive_cellion_from_dict(const py::dict& d) {
    PrimitiveCellion cellion;
    cellion.kind = require_string(d, "kind");
    cellion.n = require_int(d, "n");
    // oxidation goes through read_optional, unlike kind and n.
    read_optional(d, "oxidation", cellion.oxidation);
    return cellion;
}

py::dict recipe_allocation_result_to_dict(const RecipeAllocationResult& result) {
    py::dict d;
    py::list cellions;
    for (const Cellion& cellion : result.cellions) cellions.append(cellion_to_dict(cellion));
    d["cellions"] = cellions;
    py::list final_recipes;
    for (const FinalRecipe& recipe : result.final_recipes) {
        final_recipes.append(final_recipe_to_dict(recipe));
    }
    d["final_recipes"] = final_recipes;
    d["need_wyc"] = result.need_wyc;
    d["log"] = strings_to_list(result.log);
    return d;
}

// Thirteen keys are consulted, each independently of the others; any other key is not read.
ReadyFileOptions ready_file_options_from_dict(const py::dict& d) {
    ReadyFileOptions options;
    read_optional(d, "target_cpu_time_sec", options.target_cpu_time_sec);
    read_optional(d, "running_index_delta", options.running_index_delta);
    read_optional(d, "chop_level", options.chop_level);
    read_optional(d, "verbose", options.verbose);
    read_optional(d, "create_recipe_strict_mode", options.create_recipe_strict_mode);
    read_optional(d, "print_stablest_unstablest", options.print_stablest_unstablest);
    read_optional(d, "running_index_monitor", options.running_index_monitor);
    read_optional(d, "swap", options.swap);
    read_optional(d, "max_swap", options.max_swap);
    read_optional(d, "restart_recipe_filename", options.restart_recipe_filename);
    read_optional(d, "n_energy_table_line", options.n_energy_table_line);
    read_optional(d, "energy_table_default_line", options.energy_table_default_line);
    read_optional(d, "output_prefix_suffix", options.output_prefix_suffix);
    return options;
}

}  // namespace tav::python
