#include "hooks.h"

#include <utility>

#include "convert_solve.h"
#include "mpi_hooks.h"

namespace tav::python {

namespace {

struct ReleaseWithLock {
    void operator()(const py::object* object) const {
        py::gil_scoped_acquire lock;
        delete object;
    }
};

void throw_pending_signal() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

SharedPyObject share_python_object(py::object object) {
    return SharedPyObject(new py::object(std::move(object)), ReleaseWithLock{});
}

bool check_python_signals() {
    py::gil_scoped_acquire lock;
    throw_pending_signal();
    return false;
}

CancelCheck make_python_cancel_check() {
    return [] { return check_python_signals(); };
}

void call_python_progress_callback(const py::object& callable, const SolveProgressEvent& event) {
    py::gil_scoped_acquire lock;
    {
        const py::dict payload = progress_event_to_dict(event);
        callable(payload);
    }
    throw_pending_signal();
}

ProgressCallback make_python_progress_callback(py::object callable) {
    SharedPyObject shared = share_python_object(std::move(callable));
    return [shared](const SolveProgressEvent& event) { call_python_progress_callback(*shared, event); };
}

void install_solve_hooks(SolveOptions& options) {
    options.cancel_check = make_python_cancel_check();
    if (options.mpi_adaptive_stride_sync) options.broadcast_hook = make_mpi_broadcast_hook();
    if (options.mpi_dynamic_chunking) options.dynamic_chunk_hook = make_mpi_dynamic_chunk_hook();
}

void install_run_hooks(RunInput& input) {
    input.guide.options.cancel_check = make_python_cancel_check();
    install_solve_hooks(input.solve);
}

}  // namespace tav::python
