#include "hooks.h"

#include <type_traits>
#include <utility>

#include "convert_solve.h"
#include "mpi_hooks.h"

namespace tav::python {

namespace {

bool holds_lock() { return PyThreadState_GetUnchecked() != nullptr; }

struct ReleaseWithLock {
    // Called from the shared count's noexcept release.
    void operator()(py::object* object) const {
        // At the exit, a thread that would be parked leaks the object: its
        // count must not be touched without the lock.
        if (!holds_lock() && exit_parks_this_thread()) return;
        TakenLock lock;
        drop_or_park(std::move(*object));
        delete object;
    }
};

void throw_pending_signal() {
    // Also runs a collection that is due, and with it finalisers.
    if (python_code([] { return PyErr_CheckSignals(); }) != 0) throw py::error_already_set();
}

}  // namespace

py::object owned_or_thrown(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

void drop_or_park(py::object object) {
    PyObject* const raw = object.release().ptr();
    python_code([raw] { Py_XDECREF(raw); });
}

// The thread's own attached state says whether it holds the lock:
// PyGILState_Check answers yes for every thread once a subinterpreter exists
// or finalization has ended.
TakenLock::TakenLock() {
    if (holds_lock()) return;
    rejoin_python_work(false);
    parking([this] { lock_.emplace(); });
}

TakenLock::~TakenLock() {
    if (!lock_) return;
    lock_.reset();
    leave_python_work();
}

void take_lock_back(PyThreadState* state, bool rejoin) {
    if (rejoin) rejoin_python_work(false);
    parking([state] { PyEval_RestoreThread(state); });
}

py::object call_or_park(py::handle callable, py::handle args, py::handle kwargs) {
    return owned_or_thrown(
        python_code([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); }));
}

py::object import_or_park(const char* name) {
    return owned_or_thrown(python_code([name] { return PyImport_ImportModule(name); }));
}

SharedPyObject share_python_object(py::object object) {
    return SharedPyObject(new py::object(std::move(object)), ReleaseWithLock{});
}

bool check_python_signals() {
    TakenLock lock;
    throw_pending_signal();
    return false;
}

CancelCheck make_python_cancel_check() {
    return [] { return check_python_signals(); };
}

void call_python_progress_callback(const py::object& callable, const SolveProgressEvent& event) {
    TakenLock lock;
    drop_or_park(call_or_park(callable, py::make_tuple(progress_event_to_dict(event))));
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
