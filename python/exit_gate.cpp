#include "exit_gate.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "hooks.h"

namespace tav::python {

namespace {

constexpr const char* kGateCapsuleName = "_tavpy.exit_gate";
constexpr const char* kNotThroughDispatcher =
    "exit gate: a module function is not called through pybind11's dispatcher";

std::atomic<unsigned long> main_thread_ident{0};
std::atomic<unsigned long> closer_ident{0};
std::atomic<bool> gate_closed{false};
// Threads counted as doing the module's own work inside a call of it.
std::atomic<long> working_threads{0};

// Where this thread stands: out of any call or out of the count for a
// computation without the lock, counted, or inside a call that has run
// Python code of the caller's and is out of the count until it next gives
// up the lock or returns.
enum class Work : unsigned char { none, counted, callers_code };
thread_local Work work = Work::none;
// The objects that the caller's code made during this thread's innermost
// call, a list, or nothing.
thread_local PyObject* kept_for_the_call = nullptr;

// Only for the closing thread's wait; counting never takes it while the
// gate is open.
std::mutex gate_mutex;
std::condition_variable all_out;

void count_out() {
    work = Work::none;
    working_threads.fetch_sub(1);
    if (gate_closed.load()) {
        const std::lock_guard<std::mutex> hold(gate_mutex);
        all_out.notify_all();
    }
}

[[noreturn]] void park(bool holding_lock) {
    if (holding_lock) PyEval_SaveThread();
    park_for_good();
}

// The count goes up before the gate is read, and the closer closes the gate
// before it reads the count (both sequentially consistent): either this
// thread sees the gate closed, or the closer waits for it.
void count_in(bool holding_lock) {
    working_threads.fetch_add(1);
    work = Work::counted;
    if (exit_parks_this_thread()) {
        count_out();
        park(holding_lock);
    }
}

void close_gate_and_wait() {
    closer_ident.store(PyThread_get_thread_ident());
    gate_closed.store(true);
    const long own = work == Work::counted ? 1 : 0;
    if (working_threads.load() == own) return;
    PyThreadState* const state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> hold(gate_mutex);
        all_out.wait(hold, [own] { return working_threads.load() == own; });
    }
    PyEval_RestoreThread(state);
}

// The interpreter runs its exit's atexit callbacks in its main thread, with
// no Python code left on that thread's stack. A program that runs or drops
// them itself does it from Python code, or in another thread, and may go on
// calling the module in any thread.
bool exit_has_begun() {
    return PyThread_get_thread_ident() == main_thread_ident.load() && PyEval_GetFrame() == nullptr;
}

// The capsule's destructor: the atexit module releases its callbacks' arguments
// once the last callback has run, before finalization begins, so a callback
// that joins a thread inside a call still sees the call finish.
void close_gate_at_exit(PyObject* /*capsule*/) {
    PyObject* const pending = PyErr_GetRaisedException();
    if (exit_has_begun()) close_gate_and_wait();
    PyErr_SetRaisedException(pending);
}

// In a child of fork only the forking thread is left, and it is the child's
// main thread.
void lock_gate_for_fork() { gate_mutex.lock(); }
void unlock_gate_after_fork() { gate_mutex.unlock(); }
void recount_in_child() {
    main_thread_ident.store(PyThread_get_thread_ident());
    working_threads.store(work == Work::counted ? 1 : 0);
    gate_mutex.unlock();
}

using Dispatcher = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

Dispatcher pybind11_dispatcher = nullptr;

// The entry of every call of the module's functions.
PyObject* gated_dispatch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Work before = work;
    PyObject* const outer_kept = std::exchange(kept_for_the_call, nullptr);
    const bool entered = before != Work::counted;
    if (entered) count_in(true);
    PyObject* const result = pybind11_dispatcher(self, args, nargs, kwnames);
    if (entered) {
        if (work == Work::counted) count_out();
        work = before;
    }
    if (PyObject* const kept = std::exchange(kept_for_the_call, outer_kept)) {
        drop_or_park(py::reinterpret_steal<py::object>(kept));
    }
    return result;
}

}  // namespace

void park_for_good() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool exit_parks_this_thread() {
    const unsigned long self = PyThread_get_thread_ident();
    if (gate_closed.load()) return self != closer_ident.load();
    // Only where the gate never closed.
    return Py_IsFinalizing() != 0 && self != main_thread_ident.load();
}

bool leave_python_work() {
    const Work was = work;
    if (was == Work::counted) count_out();
    work = Work::none;
    return was != Work::none;
}

void enter_callers_code() {
    if (work != Work::counted) return;
    count_out();
    work = Work::callers_code;
}

void rejoin_python_work(bool holding_lock) { count_in(holding_lock); }

py::handle keep_until_the_call_returns(py::handle made) {
    if (kept_for_the_call == nullptr) {
        kept_for_the_call = PyList_New(0);
        if (kept_for_the_call == nullptr) throw py::error_already_set();
    }
    if (PyList_Append(kept_for_the_call, made.ptr()) != 0) throw py::error_already_set();
    return made;
}

void prepare_exit_gate() {
    const py::object ident = py::module_::import("_thread").attr("_get_main_thread_ident")();
    main_thread_ident.store(py::cast<unsigned long>(ident));
    static std::once_flag registered;
    std::call_once(registered, [] {
        if (pthread_atfork(lock_gate_for_fork, unlock_gate_after_fork, recount_in_child) != 0) {
            throw std::runtime_error("exit gate: pthread_atfork failed");
        }
        // `id` does nothing with its argument; only the capsule's release matters.
        auto token = py::reinterpret_steal<py::object>(
            PyCapsule_New(&gate_closed, kGateCapsuleName, close_gate_at_exit));
        if (!token) throw py::error_already_set();
        py::module_::import("atexit").attr("register")(py::module_::import("builtins").attr("id"), token);
    });
}

void gate_module_functions(const py::module_& module) {
    const auto gated = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&gated_dispatch));
    for (const auto entry : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
        PyObject* const value = entry.second.ptr();
        if (!PyCFunction_Check(value)) continue;
        PyMethodDef* const def = reinterpret_cast<PyCFunctionObject*>(value)->m_ml;
        if (def->ml_meth == gated) continue;
        const auto dispatcher = reinterpret_cast<Dispatcher>(reinterpret_cast<void (*)()>(def->ml_meth));
        if (def->ml_flags != (METH_FASTCALL | METH_KEYWORDS) ||
            (pybind11_dispatcher != nullptr && dispatcher != pybind11_dispatcher)) {
            throw std::runtime_error(kNotThroughDispatcher);
        }
        pybind11_dispatcher = dispatcher;
        def->ml_meth = gated;
    }
}

}  // namespace tav::python
