#include "hooks.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "convert_solve.h"
#include "mpi_hooks.h"

namespace tav::python {

namespace {

// Noted at the module's import, before any call can release the lock.
std::atomic<unsigned long> main_thread_ident{0};

bool parked_at_exit() {
    return Py_IsFinalizing() != 0 && PyThread_get_thread_ident() != main_thread_ident.load();
}

// The frames below are each a function of its own, never inlined: the guard
// must unwind in a frame that may throw, never inside a caller's noexcept
// one, where the unwinding would end in std::terminate before it.

[[gnu::noinline]] void acquire_or_park(std::optional<py::gil_scoped_acquire>& lock) {
    if (parked_at_exit()) park_for_good();
    ParkIfForcedOut guard;
    lock.emplace();
    guard.left();
}

[[gnu::noinline]] void restore_or_park(PyThreadState* state) {
    if (parked_at_exit()) park_for_good();
    ParkIfForcedOut guard;
    PyEval_RestoreThread(state);
    guard.left();
}

[[gnu::noinline]] PyObject* checked_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
    ParkIfForcedOut guard;
    PyObject* const result = PyObject_Call(callable, args, kwargs);
    guard.left();
    return result;
}

[[gnu::noinline]] PyObject* checked_import(const char* name) {
    ParkIfForcedOut guard;
    PyObject* const module = PyImport_ImportModule(name);
    guard.left();
    return module;
}

[[gnu::noinline]] int checked_signals() {
    ParkIfForcedOut guard;
    // Also runs a collection that is due, and with it finalisers.
    const int failed = PyErr_CheckSignals();
    guard.left();
    return failed;
}

py::object owned_or_thrown(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// The object's finaliser may run Python code.
[[gnu::noinline]] void checked_release(PyObject* object) {
    ParkIfForcedOut guard;
    Py_XDECREF(object);
    guard.left();
}

struct ReleaseWithLock {
    // Called from the shared count's noexcept release.
    void operator()(py::object* object) const {
        // At the exit, a thread that would be parked leaks the object: its
        // count must not be touched without the lock.
        if (PyGILState_Check() == 0 && parked_at_exit()) return;
        TakenLock lock;
        checked_release(object->release().ptr());
        delete object;
    }
};

void throw_pending_signal() {
    if (checked_signals() != 0) throw py::error_already_set();
}

}  // namespace

void park_for_good() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TakenLock::TakenLock() {
    if (PyGILState_Check() != 0) {
        lock_.emplace();
        return;
    }
    acquire_or_park(lock_);
}

void note_main_thread() {
    const py::object ident = py::module_::import("_thread").attr("_get_main_thread_ident")();
    main_thread_ident.store(py::cast<unsigned long>(ident));
}

void take_lock_back(PyThreadState* state) { restore_or_park(state); }

py::object call_or_park(py::handle callable, py::handle args, py::handle kwargs) {
    return owned_or_thrown(checked_call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

py::object import_or_park(const char* name) { return owned_or_thrown(checked_import(name)); }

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
    const py::tuple args = py::make_tuple(progress_event_to_dict(event));
    PyObject* const returned = checked_call(callable.ptr(), args.ptr(), nullptr);
    if (returned == nullptr) throw py::error_already_set();
    // The value is dropped; its finaliser may run Python code too.
    checked_release(returned);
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
