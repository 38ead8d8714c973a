// Dict forms of the symmetry model and its operations.
#pragma once

#include <pybind11/pybind11.h>

#include "inputs/guide_records.h"

namespace tav::python {

namespace py = pybind11;

SymmetryModel symmetry_model_from_dict(const py::dict& d);
py::dict symmetry_model_to_dict(const SymmetryModel& symmetry);

}  // namespace tav::python
