// Body of compute_add_ions.
#include <stdexcept>

#include "add_ions.h"
#include "bindings.h"
#include "convert_structures.h"
#include "convert_symmetry.h"
#include "dict_access.h"
#include "hooks.h"

namespace tav::python {

namespace {

// The row and column messages are passed into wyc_matrix_from_sequence, which decides which of
// them fits a malformed matrix; the length message is thrown here.
constexpr const char* kExistingLength = "Each existing fractional position must be a length-3 sequence";
constexpr const char* kOperationRowCount = "Each WYC operation must have exactly 3 rows";
constexpr const char* kOperationColumnCount = "Each WYC operation row must have exactly 4 columns";

// Each element goes through caller_value<double>, so numbers with __float__ convert as pybind11
// would convert them; an element of any length but 3 throws kExistingLength, and an empty list
// gives an empty vector.
std::vector<Vec3> existing_positions_from_list(const py::list& positions) {
    const py::tuple elements = list_items(positions);
    std::vector<Vec3> out;
    out.reserve(elements.size());
    for (const py::handle element : elements) {
        const py::sequence seq = as_sequence(element);
        if (sequence_size(seq) != 3) throw std::runtime_error(kExistingLength);
        out.push_back(Vec3{caller_value<double>(sequence_item(seq, 0)), caller_value<double>(sequence_item(seq, 1)),
                           caller_value<double>(sequence_item(seq, 2))});
    }
    return out;
}

// Only bare matrices here: a dict with `matrix` is refused as a non-sequence.
std::vector<WycOperation> operations_from_list(const py::list& operations) {
    // The first malformed matrix stops the whole read with the matching row or column message, and
    // no partial list is returned.
    const py::tuple elements = list_items(operations);
    std::vector<WycOperation> out;
    out.reserve(elements.size());
    for (const py::handle element : elements) {
        out.push_back(wyc_matrix_from_sequence(element, kOperationRowCount, kOperationColumnCount));
    }
    return out;
}

// Keys absent from the dict keep the AddIonsOptions defaults; abc_weights is converted only when
// present, because it goes through vec3_from_sequence rather than read_optional.
AddIonsOptions add_ions_options_from_dict(const py::dict& d) {
    AddIonsOptions options;
    read_optional(d, "shell_width", options.shell_width);
    read_optional(d, "wyc_identity_length", options.wyc_identity_length);
    if (has_key(d, "abc_weights")) options.abc_weights = vec3_from_sequence(item(d, "abc_weights"));
    read_optional(d, "n_random_seeds", options.n_random_seeds);
    read_optional(d, "random_seed", options.random_seed);
    return options;
}

// Each added site becomes a dict holding both its fractional and cartesian coordinates; seeds and
// log lines keep the order of the result's vectors.
py::dict add_ions_result_to_dict(const AddIonsResult& result) {
    py::dict d;
    py::list sites;
    for (const AddedSite& site : result.added_sites) {
        py::dict s;
        s["fractional"] = vec3_to_list(site.fractional);
        s["cartesian"] = vec3_to_list(site.cartesian);
        sites.append(s);
    }
    d["added_sites"] = sites;
    py::list seeds;
    for (const Vec3& seed : result.chosen_random_seeds) seeds.append(vec3_to_list(seed));
    d["chosen_random_seeds"] = seeds;
    d["neighbor_distance_max"] = result.neighbor_distance_max;
    py::list log;
    for (const std::string& line : result.log) log.append(py::str(line));
    d["log"] = log;
    return d;
}

}  // namespace

// All arguments are converted while the interpreter lock is still held, since the converters touch
// Python objects; only compute_add_ions itself runs unlocked.
py::dict bind_compute_add_ions(py::dict lattice, py::list existing_fractional, py::list wyc_operations,
                               std::int32_t n_to_add, py::dict options) {
    const Lattice cell = lattice_from_dict(lattice);
    const std::vector<Vec3> existing = existing_positions_from_list(existing_fractional);
    const std::vector<WycOperation> operations = operations_from_list(wyc_operations);
    AddIonsOptions add_options = add_ions_options_from_dict(options);
    // Set after the dict is read, so the cancel check does not depend on the options dict.
    add_options.cancel_check = make_python_cancel_check();
    // Without the lock, so that other threads run meanwhile.
    AddIonsResult placed;
    // placed is declared outside the lambda, so the result outlives the unlocked section and is
    // turned into a dict with the lock held again.
    run_without_lock([&] { placed = compute_add_ions(cell, existing, operations, n_to_add, add_options); });
    return add_ions_result_to_dict(placed);
}

}  // namespace tav::python
