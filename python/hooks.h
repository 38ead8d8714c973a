// Bridges through which a computation running without the interpreter lock
// reaches the interpreter: the signal check behind every cancel check and the
// call of a Python progress callback. Each takes the lock for its Python work.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "run.h"
#include "search_records.h"
#include "solve_records.h"

namespace tav::python {

namespace py = pybind11;

// Every place that takes the interpreter lock without holding it, and every
// call into the interpreter that may run Python code (which may release the
// lock and take it back), goes through the functions below. CPython 3.13
// ends a thread other than the finalizing one that takes the lock once
// finalization has begun with pthread_exit. The forced unwinding that
// follows would run destructors that touch Python objects without the lock,
// and turns into std::terminate at a frame that may not throw (a noexcept
// destructor, a shared object's deleter) or in a catch handler. Such a
// thread is parked instead, in a frame of its own next to the C API call,
// before any frame of this module is unwound: it sleeps until the process's
// exit ends it, as later CPython versions do themselves, and leaves every
// Python object as it is. The interpreter's main thread, the finalizing one,
// is never parked, so a call from a finaliser still returns.

[[noreturn]] void park_for_good();

// Parks the thread when the scope is left neither normally (`left()`) nor
// by a C++ exception, that is by the forced unwinding of pthread_exit, which
// no frame may stop.
class ParkIfForcedOut {
public:
    ParkIfForcedOut() = default;
    ParkIfForcedOut(const ParkIfForcedOut&) = delete;
    ParkIfForcedOut& operator=(const ParkIfForcedOut&) = delete;
    ~ParkIfForcedOut() {
        if (!left_ && std::uncaught_exceptions() == exceptions_) park_for_good();
    }
    void left() { left_ = true; }

private:
    const int exceptions_ = std::uncaught_exceptions();
    bool left_ = false;
};

// Takes the lock like py::gil_scoped_acquire (a no-op when this thread holds
// it), or parks the thread as above.
class TakenLock {
public:
    TakenLock();
    TakenLock(const TakenLock&) = delete;
    TakenLock& operator=(const TakenLock&) = delete;

private:
    std::optional<py::gil_scoped_acquire> lock_;
};

// Lock held, at the module's import. Notes the interpreter's main thread,
// which is never parked; no import is needed for it later, when a
// finaliser's call may be the first to release the lock.
void note_main_thread();
// Without the lock. Takes it back into `state` (PyEval_SaveThread's), or
// parks the thread as above.
void take_lock_back(PyThreadState* state);

// Lock held. Each may run Python code; a Python error is thrown as it is.
py::object call_or_park(py::handle callable, py::handle args, py::handle kwargs = py::handle());
py::object import_or_park(const char* name);

// Lock held. Runs `work` without the lock and takes the lock back after it,
// also when it throws: outside any catch handler and any destructor, then
// rethrows.
template <typename Work>
void run_without_lock(Work&& work) {
    PyThreadState* const state = PyEval_SaveThread();
    std::exception_ptr error;
    try {
        ParkIfForcedOut guard;
        work();
        guard.left();
    } catch (...) {
        error = std::current_exception();
    }
    take_lock_back(state);
    if (error) std::rethrow_exception(error);
}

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
    run_without_lock([&] { result.emplace(compute(*input)); });
    py::dict out = convert(*result);
    run_without_lock([&] { result.reset(); });
    input.reset();
    return out;
}

}  // namespace tav::python
