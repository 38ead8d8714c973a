// Dict forms of the records that the guide tools take and return.
#pragma once

#include <pybind11/pybind11.h>

#include "ready_file.h"
#include "recipe_allocation.h"
#include "supercell_expansion.h"

namespace tav::python {

namespace py = pybind11;

py::dict supercell_expansion_result_to_dict(const SupercellExpansionResult& result);

PrimitiveCellion primitive_cellion_from_dict(const py::dict& d);
py::dict recipe_allocation_result_to_dict(const RecipeAllocationResult& result);

// Starts from the defaults; each key present replaces its field.
ReadyFileOptions ready_file_options_from_dict(const py::dict& d);

}  // namespace tav::python
