// Binding bodies of the 25 module functions, one file per family.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tav::python {

namespace py = pybind11;

// Every function here takes and returns plain Python objects; all of them return dicts except the
// two writers, which return text.
py::dict bind_guide(py::dict input);
py::dict bind_solve(py::dict input);
py::dict bind_run(py::dict input);
// The parsers take a path string and read the file themselves.
py::dict bind_parse_guider_text_file(std::string path);
py::dict bind_parse_add_sites_monte_carlo_spec(std::string path);
py::dict bind_run_add_sites_monte_carlo(py::dict structure, py::dict spec, py::dict options);
py::dict bind_parse_guider_text_to_guide_input(std::string guider_path, std::string base_dir);
py::dict bind_parse_guider_text_to_run_input(std::string guider_path, std::string base_dir);
// Counts are 32-bit signed integers, converted from the Python arguments.
py::dict bind_compute_supercell_expansion(py::dict lattice, std::int32_t n_atom_config,
                                          std::int32_t n_target_sites);
py::dict bind_compute_recipe_allocation(py::list primitive_cellions, py::list target_counts,
                                        std::int32_t supercell_exp, bool strict_no_added_sites,
                                        py::list recipes, py::dict charges);
std::string bind_write_ready_file_text(py::dict ready, py::dict options);
std::string bind_write_poscar_text(py::dict ready);
// The two decoders differ only in the index type: an unsigned 64-bit integer here, a double for
// the _ld variant.
py::dict bind_decode_candidate_assignment(py::dict recipe, std::uint64_t index);
py::dict bind_decode_candidate_assignment_ld(py::dict recipe, double index);
py::dict bind_parse_wyc_file(std::string path);
py::dict bind_compute_add_ions(py::dict lattice, py::list existing_fractional, py::list wyc_operations,
                               std::int32_t n_to_add, py::dict options);
py::dict bind_parse_wyc_file_to_symmetry_model(std::string path, std::int32_t space_group);
py::dict bind_combine_local_reductions(py::list inputs);
py::dict bind_extract_local_reduction_scalars(py::dict summary);
py::dict bind_combine_local_reduction_scalars(py::list inputs);
// Site indices are unsigned 64-bit and are range-checked against the model's listed atom count.
py::dict bind_probe_swap_real_delta(py::dict ready, std::uint64_t site_a, std::uint64_t site_b,
                                    std::int32_t rg_find_factor, double chop_level);
// new_kinds may be empty, which keeps the current kinds; otherwise its length is checked against
// changed_indices.
py::dict bind_probe_site_update_delta(py::dict ready, std::vector<std::uint64_t> changed_indices,
                                      std::vector<double> new_oxidations, std::vector<std::string> new_kinds,
                                      std::int32_t rg_find_factor, double chop_level);
// These three take the ready model as a dict and convert it before the computation starts.
py::dict bind_analyze_search_space(py::dict ready);
py::dict bind_compute_generalized_swap_loop(py::dict ready, py::dict options);
py::dict bind_compute_swap_loop(py::dict ready, py::dict options);

}  // namespace tav::python
