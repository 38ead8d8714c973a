/*
 * Converts the guide-side input records between Python dicts and C++ structs in both directions.
 * guide_input_from_dict first reads the structure, composition, charges and recipes as nested
 * records. It then reads the optional supercell expansion, symmetry and options, each through its
 * own reader. guide_input_to_dict mirrors it but always writes every key, using None where there
 * is no expansion. Each record's reader and writer share key names, except for recipes' from_kind
 * alias and the fixed range factor's None handling.
 */
#include "convert_guide.h"

#include <stdexcept>

#include "convert_structures.h"
#include "convert_symmetry.h"
#include "dict_access.h"

namespace tav::python {

namespace {

// Messages for the two supercell_expansion checks in guide_input_from_dict: wrong length, then any
// factor below one.
constexpr const char* kExpansionLengthError = "supercell_expansion must be a length-3 sequence";
constexpr const char* kExpansionValueError = "supercell_expansion values must be positive";

// Builds a Python list by applying build to each record in order; used for charges, composition
// entries and recipes.
template <typename Record, typename Build>
py::list records_to_list(const std::vector<Record>& records, Build build) {
    py::list out;
    for (const Record& r : records) out.append(build(r));
    return out;
}

}  // namespace

KindOxidation kind_oxidation_from_dict(const py::dict& d) {
    KindOxidation entry;
    entry.kind = require_string(d, "kind");
    entry.oxidation = require_double(d, "oxidation");
    return entry;
}

py::dict kind_oxidation_to_dict(const KindOxidation& entry) {
    py::dict d;
    d["kind"] = entry.kind;
    d["oxidation"] = entry.oxidation;
    return d;
}

// The table sits under a single values key, so the dict form is {"values": [{"kind": ...,
// "oxidation": ...}, ...]}.
std::vector<KindOxidation> charges_from_dict(const py::dict& d) {
    return read_list(d, "values", kind_oxidation_from_dict);
}

py::dict charges_to_dict(const std::vector<KindOxidation>& charges) {
    py::dict d;
    d["values"] = records_to_list(charges, kind_oxidation_to_dict);
    return d;
}

Composition composition_from_dict(const py::dict& d) {
    Composition composition;
    composition.n_target_sites = require_int(d, "n_target_sites");
    // number_fixed_at is read only through read_optional, but composition_to_dict always writes
    // it.
    read_optional(d, "number_fixed_at", composition.number_fixed_at);
    composition.entries = read_list(d, "entries", kind_count_from_dict);
    return composition;
}

py::dict composition_to_dict(const Composition& composition) {
    py::dict d;
    d["entries"] = records_to_list(composition.entries, kind_count_to_dict);
    d["n_target_sites"] = composition.n_target_sites;
    d["number_fixed_at"] = composition.number_fixed_at;
    return d;
}

Recipe recipe_from_dict(const py::dict& d) {
    Recipe recipe;
    // from_kind wins when both keys exist; otherwise from is read. Only from is written back, so a
    // dict using from_kind comes back using from.
    if (has_key(d, "from_kind")) {
        recipe.from_kind = caller_value<std::string>(item(d, "from_kind"));
    } else {
        recipe.from_kind = require_string(d, "from");
    }
    recipe.to = require_string_list(d, "to");
    return recipe;
}

py::dict recipe_to_dict(const Recipe& recipe) {
    py::dict d;
    d["from"] = recipe.from_kind;
    py::list to;
    for (const std::string& kind : recipe.to) to.append(kind);
    d["to"] = to;
    return d;
}

GuideOptions guide_options_from_dict(const py::dict& d) {
    GuideOptions options;
    read_optional(d, "n_random_seeds", options.n_random_seeds);
    read_optional(d, "shell_width", options.shell_width);
    read_optional(d, "wyc_identity_length", options.wyc_identity_length);
    // abc_weights is read only if present, as a three-component sequence.
    if (has_key(d, "abc_weights")) options.abc_weights = vec3_from_sequence(item(d, "abc_weights"));
    read_optional(d, "chop_level", options.chop_level);
    read_optional(d, "target_cpu_time_sec", options.target_cpu_time_sec);
    read_optional(d, "strict_no_added_sites", options.strict_no_added_sites);
    read_optional(d, "skip_rg_optimization", options.skip_rg_optimization);
    read_optional(d, "skip_ewald_evaluation", options.skip_ewald_evaluation);
    // None means "none", as absence does.
    if (has_key(d, "fixed_rg_find_factor")) {
        const py::object value = item(d, "fixed_rg_find_factor");
        // Any non-None value is cast to std::int32_t.
        if (!value.is_none()) options.fixed_rg_find_factor = caller_value<std::int32_t>(value);
    }
    return options;
}

py::dict guide_options_to_dict(const GuideOptions& options) {
    py::dict d;
    d["n_random_seeds"] = options.n_random_seeds;
    d["shell_width"] = options.shell_width;
    d["wyc_identity_length"] = options.wyc_identity_length;
    d["abc_weights"] = vec3_to_list(options.abc_weights);
    d["chop_level"] = options.chop_level;
    d["target_cpu_time_sec"] = options.target_cpu_time_sec;
    d["strict_no_added_sites"] = options.strict_no_added_sites;
    d["skip_rg_optimization"] = options.skip_rg_optimization;
    d["skip_ewald_evaluation"] = options.skip_ewald_evaluation;
    // Values below one are written as None: 0 becomes None, and reading that back leaves the
    // field's default, while 3 is written as 3.
    if (options.fixed_rg_find_factor < 1) {
        d["fixed_rg_find_factor"] = py::none();
    } else {
        d["fixed_rg_find_factor"] = options.fixed_rg_find_factor;
    }
    return d;
}

GuideInput guide_input_from_dict(const py::dict& d) {
    GuideInput input;
    input.structure = structure_from_dict(record(d, "structure"));
    input.composition = composition_from_dict(record(d, "composition"));
    input.charges = charges_from_dict(record(d, "charges"));
    input.recipes = read_list(d, "recipes", recipe_from_dict);
    // An absent key and None both leave has_supercell_expansion at its default. A sequence needs
    // exactly three entries: [2, 2, 1] passes, while [2, 2] and [2, 0, 1] throw
    // std::runtime_error.
    if (has_key(d, "supercell_expansion")) {
        const py::object value = item(d, "supercell_expansion");
        if (!value.is_none()) {
            const py::sequence expansion = as_sequence(value);
            if (sequence_size(expansion) != 3) throw std::runtime_error(kExpansionLengthError);
            // The flag is set before the values are cast and checked; if a later check throws, the
            // partly built input is lost with the exception.
            input.has_supercell_expansion = true;
            for (std::size_t i = 0; i < 3; ++i) {
                input.supercell_expansion[i] = caller_value<std::int32_t>(sequence_item(expansion, i));
            }
            // Positivity is checked after all three factors are stored, and the first factor below
            // one throws.
            for (std::int32_t factor : input.supercell_expansion) {
                if (factor < 1) throw std::runtime_error(kExpansionValueError);
            }
        }
    }
    if (has_key(d, "symmetry")) input.symmetry = symmetry_from_dict(record(d, "symmetry"));
    if (has_key(d, "options")) input.options = guide_options_from_dict(record(d, "options"));
    return input;
}

py::dict guide_input_to_dict(const GuideInput& input) {
    py::dict d;
    d["structure"] = structure_to_dict(input.structure);
    d["composition"] = composition_to_dict(input.composition);
    d["charges"] = charges_to_dict(input.charges);
    d["recipes"] = records_to_list(input.recipes, recipe_to_dict);
    // Symmetry and options are always written, even when the input dict lacked them and the
    // defaults were kept.
    d["symmetry"] = symmetry_to_dict(input.symmetry);
    d["options"] = guide_options_to_dict(input.options);
    // None marks no expansion, which guide_input_from_dict accepts as the same as an absent key.
    if (input.has_supercell_expansion) {
        py::list expansion;
        for (std::int32_t factor : input.supercell_expansion) expansion.append(factor);
        d["supercell_expansion"] = expansion;
    } else {
        d["supercell_expansion"] = py::none();
    }
    return d;
}

}  // namespace tav::python
