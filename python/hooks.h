// Bridges through which a computation running without the interpreter lock
// reaches the interpreter: the signal check behind every cancel check and the
// call of a Python progress callback. Each takes the lock for its Python work.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <utility>

#include "run.h"
#include "search_records.h"
#include "solve_records.h"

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
// The signal check as a cancel check. The functions that hold the lock for
// their whole call install it too, so that Ctrl-C ends their long loops.
CancelCheck make_python_cancel_check();

// Takes the lock, calls the callable with the event's dict (its return value
// is dropped), then checks signals; a Python error is thrown as it is.
void call_python_progress_callback(const py::object& callable, const SolveProgressEvent& event);
ProgressCallback make_python_progress_callback(py::object callable);

// The hooks that solve and run install into their options: the signal check
// always, the MPI hooks when the options ask for them.
void install_solve_hooks(SolveOptions& options);
void install_run_hooks(RunInput& input);

// Runs `compute` on the input without the interpreter lock and converts its
// result with it. The result holds no Python object and is released without
// the lock; the input, whose hooks hold Python references, with it (also
// when `compute` throws).
template <typename Input, typename Compute, typename Convert>
py::dict call_without_lock(std::unique_ptr<Input> input, Compute compute, Convert convert) {
    std::optional<decltype(compute(*input))> result;
    {
        py::gil_scoped_release unlocked;
        result.emplace(compute(*input));
    }
    py::dict out = convert(*result);
    {
        py::gil_scoped_release unlocked;
        result.reset();
    }
    input.reset();
    return out;
}

}  // namespace tav::python
