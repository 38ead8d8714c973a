// Dict forms of the solve: its options, runtime and input, the progress
// event handed to a Python callback, and the solve result.
#pragma once

#include <pybind11/pybind11.h>

#include "search_records.h"
#include "solve_records.h"
#include "window_evaluation.h"

namespace tav::python {

namespace py = pybind11;

inline constexpr const char* kProgressCallbackNotCallable = "progress_callback must be callable";

// Every key optional, read in a fixed order; the stride and the swap switch
// take derived defaults. A callable progress_callback becomes the hook that
// calls it; the other hooks have no key.
SolveOptions solve_options_from_dict(const py::dict& d);
RuntimeConfig runtime_from_dict(const py::dict& d);
// `ready` required, then `options` and `runtime`.
SolveInput solve_input_from_dict(const py::dict& d);

py::dict progress_event_to_dict(const SolveProgressEvent& event);

py::dict snapshot_to_dict(const Snapshot& snapshot);
py::dict window_evaluation_to_dict(const WindowEvaluation& evaluation);
py::dict solve_result_to_dict(const SolveResult& result);

}  // namespace tav::python
