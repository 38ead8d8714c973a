// Bridges through which a computation running without the interpreter lock
// reaches the interpreter: the signal check behind every cancel check and the
// call of a Python progress callback. Each takes the lock for its Python work.
#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "core/search_records.h"
#include "core/solve_records.h"

namespace tav::python {

namespace py = pybind11;

// A Python object shared by the copies of a hook. Copies touch only the
// shared count, never the object's reference count, so the core may copy
// and drop hooks without the lock; the last release takes the lock itself.
using SharedPyObject = std::shared_ptr<const py::object>;
SharedPyObject share_python_object(py::object object);  // lock held

// Takes the lock and runs the interpreter's signal check; a handler's
// exception (KeyboardInterrupt, ...) is thrown as that Python error.
// Never returns true.
bool check_python_signals();
CancelCheck make_python_cancel_check();

// Takes the lock, calls the callable with the event's dict (its return value
// is dropped), then checks signals; a Python error is thrown as it is.
void call_python_progress_callback(const py::object& callable, const SolveProgressEvent& event);
ProgressCallback make_python_progress_callback(py::object callable);

}  // namespace tav::python
