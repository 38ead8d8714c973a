/*
 * Converts the symmetry model and its operations between C++ records and Python forms. Reading
 * runs symmetry_from_dict, then wyc_operation_from_entry for each element, then
 * wyc_matrix_from_sequence, which checks the 3 x 4 shape and fills the matrix. Writing does the
 * reverse with nested lists.
 */
#include "convert_symmetry.h"

#include <stdexcept>

#include "dict_access.h"

namespace tav::python {

namespace {

constexpr const char* kEntryWithoutMatrix = "wyc_operations dict entry must contain `matrix`";
constexpr const char* kEntryRowCount = "wyc_operations entry must have exactly 3 rows";
constexpr const char* kEntryColumnCount = "wyc_operations row must have exactly 4 columns";

}  // namespace

WycOperation wyc_matrix_from_sequence(const py::handle& matrix, const char* row_count_message,
                                      const char* column_count_message) {
    const py::sequence rows = as_sequence(matrix);
    // Each row's shape is checked before that row's values convert. For example, a 3-row matrix
    // whose second row has 5 columns fails after the first row has already converted.
    if (sequence_size(rows) != 3) throw std::runtime_error(row_count_message);
    WycOperation operation;
    for (std::size_t r = 0; r < 3; ++r) {
        const py::sequence row = as_sequence(sequence_item(rows, r));
        if (sequence_size(row) != 4) throw std::runtime_error(column_count_message);
        for (std::size_t c = 0; c < 4; ++c) operation.matrix[r][c] = caller_value<double>(sequence_item(row, c));
    }
    return operation;
}

py::list wyc_matrix_to_list(const WycOperation& operation) {
    py::list rows;
    for (const auto& row : operation.matrix) {
        py::list values;
        for (double value : row) values.append(value);
        rows.append(values);
    }
    return rows;
}

WycOperation wyc_operation_from_entry(const py::handle& entry) {
    // PyDict_Check also accepts dict subclasses, and has_key and item then take their slower
    // lookup path for them.
    if (PyDict_Check(entry.ptr())) {
        const auto d = py::reinterpret_borrow<py::dict>(entry);
        if (!has_key(d, "matrix")) throw std::runtime_error(kEntryWithoutMatrix);
        return wyc_matrix_from_sequence(item(d, "matrix"), kEntryRowCount, kEntryColumnCount);
    }
    return wyc_matrix_from_sequence(entry, kEntryRowCount, kEntryColumnCount);
}

SymmetryModel symmetry_from_dict(const py::dict& d) {
    SymmetryModel model;
    read_optional(d, "space_group", model.space_group);
    read_optional(d, "from_spglib", model.from_spglib);
    if (has_key(d, "wyc_operations")) {
        // list_items takes a tuple snapshot of the sequence, so the loop reads a fixed set of
        // entries; a non-list sequence is copied into a list first.
        const py::tuple entries = list_items(item(d, "wyc_operations"));
        model.wyc_operations.reserve(entries.size());
        for (const py::handle entry : entries) {
            model.wyc_operations.push_back(wyc_operation_from_entry(entry));
        }
    }
    return model;
}

py::dict symmetry_to_dict(const SymmetryModel& model) {
    py::dict d;
    d["space_group"] = model.space_group;
    py::list operations;
    for (const WycOperation& operation : model.wyc_operations) {
        operations.append(wyc_matrix_to_list(operation));
    }
    // Written even when empty; an empty list reads back as no operations.
    d["wyc_operations"] = operations;
    d["from_spglib"] = model.from_spglib;
    return d;
}

}  // namespace tav::python
