// Dict forms of the run input and the run result.
#pragma once

#include <pybind11/pybind11.h>

#include "run.h"

namespace tav::python {

namespace py = pybind11;

// `guide` required (KeyError when absent), `solve` and `runtime` optional,
// read in this order. The solve options take no hooks here beyond a
// progress callback.
RunInput run_input_from_dict(const py::dict& d);

// Keys `guide` and `solve`.
py::dict run_result_to_dict(const RunResult& result);

// `solve` is always written as an empty dict: a run input written here
// carries default solve options, which an empty dict also means.
py::dict run_input_to_dict(const RunInput& input);

}  // namespace tav::python
