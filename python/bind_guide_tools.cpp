// Binding bodies of the guide tools: supercell expansion, recipe allocation
// and the ready-file writer.
#include "bindings.h"
#include "convert_guide.h"
#include "convert_guide_tools.h"
#include "convert_structures.h"
#include "dict_access.h"

namespace tav::python {

// The lattice is read from its dict; both atom counts go to compute_supercell_expansion unchanged.
py::dict bind_compute_supercell_expansion(py::dict lattice, std::int32_t n_atom_config,
                                          std::int32_t n_target_sites) {
    const Lattice cell = lattice_from_dict(lattice);
    return supercell_expansion_result_to_dict(
        compute_supercell_expansion(cell, n_atom_config, n_target_sites));
}

// Each list is read element by element through read_records with its own dict reader, and charges
// as one table; supercell_exp and strict_no_added_sites go to the allocation as given.
py::dict bind_compute_recipe_allocation(py::list primitive_cellions, py::list target_counts,
                                        std::int32_t supercell_exp, bool strict_no_added_sites,
                                        py::list recipes, py::dict charges) {
    const auto cellions = read_records(primitive_cellions, primitive_cellion_from_dict);
    const auto targets = read_records(target_counts, kind_count_from_dict);
    const auto recipe_list = read_records(recipes, recipe_from_dict);
    const auto charge_table = charges_from_dict(charges);
    return recipe_allocation_result_to_dict(compute_recipe_allocation(
        cellions, targets, supercell_exp, strict_no_added_sites, recipe_list, charge_table));
}

// Returns the ready file's text instead of writing it anywhere; the formatting choices come from
// the options dict.
std::string bind_write_ready_file_text(py::dict ready, py::dict options) {
    const ReadyModel model = ready_model_from_dict(ready);
    return write_ready_file_text(model, ready_file_options_from_dict(options));
}

}  // namespace tav::python
