// Bridges through which a computation running without the interpreter lock
// reaches the interpreter: the signal check behind every cancel check and the
// call of a Python progress callback. Each takes the lock for its Python work.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "exit_gate.h"
#include "run.h"
#include "search_records.h"
#include "solve_records.h"

namespace tav::python {

namespace py = pybind11;

// Every place that takes the interpreter lock without holding it, and every
// call into the interpreter that may run Python code (which may give the
// lock up and take it back), goes through the functions below; exit_gate.h
// says why and how a thread is parked at the exit instead.

// Runs `call`, one C API call and nothing else, under the guard in a frame
// of its own that is never inlined: the guard must unwind in a frame that
// may throw, never inside a caller's noexcept one, where the unwinding would
// end in std::terminate before it.
template <typename Guard = ParkIfForcedOut, typename Call>
[[gnu::noinline]] auto parking(Call call) {
    Guard guard;
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        guard.left();
    } else {
        auto result = call();
        guard.left();
        return result;
    }
}

// Lock held. Runs `call`, a call of one C function of the interpreter's
// that may run Python code, out of the count: the exit need not wait for
// Python code of the caller's own (a callback, a signal handler, a
// finaliser, a conversion's __float__), since a forced unwinding of it is
// parked in `parking`'s frame.
template <typename Call>
auto python_code(Call call) {
    enter_callers_code();
    return parking<ParkIfUnwound>(call);
}

// Takes a new reference, or throws the pending Python error.
py::object owned_or_thrown(PyObject* result);

// Lock held. Drops the reference; the object's finaliser may run Python code.
void drop_or_park(py::object object);

// Takes the lock like py::gil_scoped_acquire (a no-op when this thread holds
// it), or parks the thread once the exit has begun.
class TakenLock {
public:
    TakenLock();
    ~TakenLock();
    TakenLock(const TakenLock&) = delete;
    TakenLock& operator=(const TakenLock&) = delete;

private:
    std::optional<py::gil_scoped_acquire> lock_;
};

// Without the lock. Takes it back into `state` (PyEval_SaveThread's), or
// parks the thread once the exit has begun; `rejoin` as leave_python_work
// answered when the lock was given up.
void take_lock_back(PyThreadState* state, bool rejoin);

// Lock held. Each may run Python code; a Python error is thrown as it is.
py::object call_or_park(py::handle callable, py::handle args, py::handle kwargs = py::handle());
py::object import_or_park(const char* name);

// Lock held. Runs `work` without the lock and takes the lock back after it,
// also when it throws: outside any catch handler and any destructor, then
// rethrows.
template <typename Work>
void run_without_lock(Work&& work) {
    const bool rejoin = leave_python_work();
    PyThreadState* const state = PyEval_SaveThread();
    std::exception_ptr error;
    try {
        ParkIfForcedOut guard;
        work();
        guard.left();
    } catch (...) {
        error = std::current_exception();
    }
    take_lock_back(state, rejoin);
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
