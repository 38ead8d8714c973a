/*
 * Converts the structure-model records (lattice, site, structure, kind count, atoms, recipes and
 * the ready model) between C++ values and Python dicts. Readers take fields through the
 * dict_access helpers, so a missing required key or an unconvertible value raises, while
 * read_optional keys keep the record's default. Writers mostly reuse the readers' keys but not
 * their order. For recipes and modifications they write one spelling of each aliased key. Nested
 * records go through the per-record builders, so a change to one builder reaches every record that
 * contains it.
 */
#include "convert_structures.h"

#include "dict_access.h"

namespace tav::python {

// All three axes are required, and each must be a sequence of exactly three numbers, as
// vec3_from_sequence checks.
Lattice lattice_from_dict(const py::dict& d) {
    Lattice lattice;
    lattice.a = vec3_from_sequence(item(d, "a"));
    lattice.b = vec3_from_sequence(item(d, "b"));
    lattice.c = vec3_from_sequence(item(d, "c"));
    return lattice;
}

py::dict lattice_to_dict(const Lattice& lattice) {
    py::dict d;
    d["a"] = vec3_to_list(lattice.a);
    d["b"] = vec3_to_list(lattice.b);
    d["c"] = vec3_to_list(lattice.c);
    return d;
}

// kind and the three coordinates are required; oxidation is optional and keeps the Site default
// when absent.
Site site_from_dict(const py::dict& d) {
    Site site;
    site.kind = require_string(d, "kind");
    site.x = require_double(d, "x");
    site.y = require_double(d, "y");
    site.z = require_double(d, "z");
    read_optional(d, "oxidation", site.oxidation);
    return site;
}

py::dict site_to_dict(const Site& site) {
    py::dict d;
    d["kind"] = site.kind;
    d["x"] = site.x;
    d["y"] = site.y;
    d["z"] = site.z;
    d["oxidation"] = site.oxidation;
    return d;
}

Structure structure_from_dict(const py::dict& d) {
    Structure structure;
    structure.title = require_string(d, "title");
    structure.lattice = lattice_from_dict(record(d, "lattice"));
    read_optional(d, "fractional_coordinates", structure.fractional_coordinates);
    // sites is read last, so a bad title or lattice is reported before any site is looked at.
    structure.sites = read_list(d, "sites", site_from_dict);
    return structure;
}

// Uses site_to_dict, which writes oxidation last; swap results pass their own builder instead.
py::dict structure_to_dict(const Structure& structure) { return structure_to_dict(structure, site_to_dict); }

py::dict structure_to_dict(const Structure& structure, py::dict (*site_builder)(const Site&)) {
    py::dict d;
    d["title"] = structure.title;
    d["lattice"] = lattice_to_dict(structure.lattice);
    py::list sites;
    for (const Site& site : structure.sites) sites.append(site_builder(site));
    d["sites"] = sites;
    d["fractional_coordinates"] = structure.fractional_coordinates;
    return d;
}

// Both keys are required, and count must convert to a 32-bit integer.
KindCount kind_count_from_dict(const py::dict& d) {
    KindCount entry;
    entry.kind = require_string(d, "kind");
    entry.count = require_int(d, "count");
    return entry;
}

py::dict kind_count_to_dict(const KindCount& entry) {
    py::dict d;
    d["kind"] = entry.kind;
    d["count"] = entry.count;
    return d;
}

ReadyAtom ready_atom_from_dict(const py::dict& d) {
    ReadyAtom atom;
    atom.kind = require_string(d, "kind");
    atom.oxidation = require_double(d, "oxidation");
    atom.x = require_double(d, "x");
    atom.y = require_double(d, "y");
    atom.z = require_double(d, "z");
    return atom;
}

// `to` wins when both keys exist. `kind` is read only as the fallback, and its lookup raises when
// neither key is present.
RecipeModification recipe_modification_from_dict(const py::dict& d) {
    RecipeModification modification;
    if (has_key(d, "to")) {
        modification.to = caller_value<std::string>(item(d, "to"));
    } else {
        modification.to = caller_value<std::string>(item(d, "kind"));
    }
    modification.oxidation = require_double(d, "oxidation");
    modification.count = require_int(d, "count");
    return modification;
}

ReadyRecipe ready_recipe_from_dict(const py::dict& d) {
    ReadyRecipe recipe;
    // from_kind is preferred over `from`; only `from` goes through require_string and its
    // missing-key message.
    if (has_key(d, "from_kind")) {
        recipe.from_kind = caller_value<std::string>(item(d, "from_kind"));
    } else {
        recipe.from_kind = require_string(d, "from");
    }
    recipe.oxidation = require_double(d, "oxidation");
    recipe.random_pickup = require_int(d, "random_pickup");
    recipe.random_pickup_trial = require_int(d, "random_pickup_trial");
    recipe.modifications = read_list(d, "modifications", recipe_modification_from_dict);
    return recipe;
}

// Writes `from` and, for each modification, `to`. The first reads back through the fallback branch
// of ready_recipe_from_dict, the second through the primary branch of
// recipe_modification_from_dict.
py::dict ready_recipe_to_dict(const ReadyRecipe& recipe) {
    py::dict d;
    d["from"] = recipe.from_kind;
    d["oxidation"] = recipe.oxidation;
    d["random_pickup"] = recipe.random_pickup;
    d["random_pickup_trial"] = recipe.random_pickup_trial;
    py::list modifications;
    for (const RecipeModification& m : recipe.modifications) {
        py::dict md;
        md["to"] = m.to;
        md["oxidation"] = m.oxidation;
        md["count"] = m.count;
        modifications.append(md);
    }
    d["modifications"] = modifications;
    return d;
}

ReadyModel ready_model_from_dict(const py::dict& d) {
    ReadyModel model;
    model.lattice = lattice_from_dict(record(d, "lattice"));
    {
        // Only the first three elements are read, without a range test; a
        // shorter sequence raises its own IndexError.
        const py::sequence expansion = as_sequence(item(d, "supercell_expansion"));
        // A four-element [2, 2, 1, 9] gives 2, 2, 1; the extra element is never read or checked.
        for (std::size_t i = 0; i < 3; ++i) {
            model.supercell_expansion[i] = caller_value<std::int32_t>(sequence_item(expansion, i));
        }
    }
    model.rg_find_factor = require_int(d, "rg_find_factor");
    read_optional(d, "chop_level", model.chop_level);
    model.output_prefix = require_string(d, "output_prefix");
    // poscar_species_counts may be absent; any entries it has each need kind and count.
    model.poscar_species_counts = read_optional_list(d, "poscar_species_counts", kind_count_from_dict);
    model.atoms = read_list(d, "atoms", ready_atom_from_dict);
    model.recipes = read_list(d, "recipes", ready_recipe_from_dict);
    return model;
}

// Keys are written in a different order from the reads above. Atoms are built inline with
// oxidation before the coordinates, unlike site_to_dict.
py::dict ready_model_to_dict(const ReadyModel& model) {
    py::dict d;
    d["lattice"] = lattice_to_dict(model.lattice);
    py::list atoms;
    for (const ReadyAtom& atom : model.atoms) {
        py::dict ad;
        ad["kind"] = atom.kind;
        ad["oxidation"] = atom.oxidation;
        ad["x"] = atom.x;
        ad["y"] = atom.y;
        ad["z"] = atom.z;
        atoms.append(ad);
    }
    d["atoms"] = atoms;
    py::list counts;
    for (const KindCount& entry : model.poscar_species_counts) counts.append(kind_count_to_dict(entry));
    d["poscar_species_counts"] = counts;
    py::list expansion;
    for (std::int32_t f : model.supercell_expansion) expansion.append(f);
    d["supercell_expansion"] = expansion;
    d["rg_find_factor"] = model.rg_find_factor;
    d["chop_level"] = model.chop_level;
    d["output_prefix"] = model.output_prefix;
    py::list recipes;
    for (const ReadyRecipe& recipe : model.recipes) recipes.append(ready_recipe_to_dict(recipe));
    d["recipes"] = recipes;
    return d;
}

}  // namespace tav::python
