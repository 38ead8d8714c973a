// Dict forms of the symmetry model and of its operations.
#pragma once

#include <pybind11/pybind11.h>

#include "guide_records.h"

namespace tav::python {

namespace py = pybind11;

// A bare 3 x 4 matrix: a sequence of three rows, each a sequence of four
// numbers R[r][0], R[r][1], R[r][2], t[r]. The two shape messages belong to
// the caller, since the readers of the matrix word them differently.
WycOperation wyc_matrix_from_sequence(const py::handle& matrix, const char* row_count_message,
                                      const char* column_count_message);
// Written as a list of three lists of four floats.
py::list wyc_matrix_to_list(const WycOperation& operation);

// An element of `wyc_operations`: the matrix itself, or a dict holding it
// under `matrix` (other keys ignored).
WycOperation wyc_operation_from_entry(const py::handle& entry);

SymmetryModel symmetry_from_dict(const py::dict& d);
py::dict symmetry_to_dict(const SymmetryModel& model);

}  // namespace tav::python
