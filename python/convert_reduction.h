// Dict forms of the per-rank reductions and of their merges.
#pragma once

#include <pybind11/pybind11.h>

#include "reduction.h"
#include "solve_records.h"

namespace tav::python {

namespace py = pybind11;

// Every key is optional and leaves its field at the record's default.
// Only the full merge reads the two structure keys; None counts as absent.
enum class StructureKeys { read, ignore };
LocalReduction local_reduction_from_dict(const py::dict& d, StructureKeys structures);
LocalReductionScalars local_reduction_scalars_from_dict(const py::dict& d);

// The 21-key form that a solve result carries; both structures are always
// given, the default structure when not present.
py::dict local_reduction_to_dict(const LocalReduction& reduction);
py::dict local_reduction_scalars_to_dict(const LocalReductionScalars& scalars);
py::dict global_reduction_to_dict(const GlobalReduction& global);
py::dict global_reduction_scalars_to_dict(const GlobalReductionScalars& global);

}  // namespace tav::python
