// The interpreter's exit and the threads that are inside a call of the
// module when it begins.
//
// CPython 3.13 ends a thread other than the finalizing one that takes the
// interpreter lock once finalization has begun with pthread_exit. Its forced
// unwinding runs the destructors of every frame below the point where the
// thread asked for the lock, and those touch Python objects without it; in
// a frame that may not throw it ends in std::terminate. Python code can ask
// for the lock anywhere a call converts its arguments or builds its result
// (a __float__, an iterator, a finaliser).
//
// So every C API call that may run Python code of the caller's (a callback,
// a signal check, and each step of a conversion that is not of a float, an
// int, a list, a tuple or a dict of exact str keys: caller_values.h,
// dict_access.cpp) is made in a frame of its own that parks the thread on a
// forced unwinding before anything else is unwound (hooks.h), and out of
// the count below: the exit never waits for
// such code. A thread counts as doing the module's own work from the entry
// of a call of any of the module's functions to its return, except while it
// computes without the lock, and from the first such C API call of the call
// to its next hand-over of the lock. Once every atexit callback has run, the
// finalizing thread closes the gate and waits, with the lock given back,
// until no other thread is counted: the module's own steps are short. A
// thread that would be counted again after that, when it takes the lock
// back or enters a call, parks instead: it gives the lock back if it holds
// it and sleeps until the process ends, leaving every Python object as it
// is. A thread out of the count that holds the lock keeps it until its
// Python code or a hand-over gives it up, where it is parked. So
// finalization never meets a thread that could be unwound through a frame
// holding a Python object.
//
// Where the gate never closes (a program that ran or dropped the atexit
// callbacks itself), a thread parks instead once Py_IsFinalizing() says so.
// The closing thread's wait, the gate's closing and that fallback back each
// other up, and each is kept. A thread that takes the lock back once
// finalization has ended, as a solve's signal check does while another
// library's exit handler lingers, needs the gate closed or the fallback:
// without either, CPython gives it a new thread state and aborts ("Fatal
// Python error: gilstate_tss_set"), which the long-call and looping-solve
// exit cases of test_threaded_calls.py show within two seconds. The wait
// covers a thread counted in before the gate closed that has yet to take
// the lock; no test reaches that window at will.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace tav::python {

namespace py = pybind11;

[[noreturn]] void park_for_good();

// Lock held, at the module's import: notes the interpreter's main thread and
// arranges for the gate to close at the exit.
void prepare_exit_gate();

// Lock held, once the module's functions are registered: every function
// object of the module enters the count before pybind11 converts its
// arguments.
void gate_module_functions(const py::module_& module);

// True when this thread must never ask for the lock again.
bool exit_parks_this_thread();

// Leaves the count, and the call's place out of it; returns whether the
// thread was inside a call, for the matching `rejoin_python_work`.
bool leave_python_work();
// Counts the thread again, or parks it when the exit has begun (giving the
// lock back first when `holding_lock`).
void rejoin_python_work(bool holding_lock);

// Lock held, before Python code of the caller's: the thread leaves the
// count at the first of a call and stays out of it until it next gives up
// the lock or returns. Out of the count it holds the lock, so the exit can
// go on only once it gives the lock up, in that code or in a hand-over that
// parks it. Cheap after the first: a conversion asks once per value.
void enter_callers_code();

// Lock held, inside a call: keeps `made`, an object that the caller's Python
// code made, until the call returns, and lets it go then in one drop made as
// Python code of the caller's, since its finaliser is: no frame of the
// conversion that made it holds its last reference.
py::handle keep_until_the_call_returns(py::handle made);

// Parks the thread when the scope is left neither normally (`left()`) nor
// by a C++ exception, that is by the forced unwinding of pthread_exit, which
// no frame may stop. Where only C functions run in the scope, no C++
// exception leaves it (`OnlyC`): any unwinding is forced, and the guard
// asks nothing of the exception state, which a conversion would pay for on
// every value.
template <bool OnlyC>
class ParkOnForcedUnwinding {
public:
    ParkOnForcedUnwinding() = default;
    ParkOnForcedUnwinding(const ParkOnForcedUnwinding&) = delete;
    ParkOnForcedUnwinding& operator=(const ParkOnForcedUnwinding&) = delete;
    ~ParkOnForcedUnwinding() {
        if (!left_ && (OnlyC || std::uncaught_exceptions() == exceptions_)) park_for_good();
    }
    void left() { left_ = true; }

private:
    const int exceptions_ = OnlyC ? 0 : std::uncaught_exceptions();
    bool left_ = false;
};

using ParkIfForcedOut = ParkOnForcedUnwinding<false>;
using ParkIfUnwound = ParkOnForcedUnwinding<true>;

}  // namespace tav::python
