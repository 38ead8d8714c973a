// Dict forms of the pairwise swap loop's options and result.
#pragma once

#include <pybind11/pybind11.h>

#include "swap_loop.h"

namespace tav::python {

namespace py = pybind11;

// Every key optional; the keys are read in a fixed order and unknown keys are
// ignored. The cancel check stays empty.
SwapLoopOptions swap_loop_options_from_dict(const py::dict& d);

py::dict committed_swap_to_dict(const CommittedSwap& swap);
py::dict swap_loop_result_to_dict(const SwapLoopResult& result);

}  // namespace tav::python
