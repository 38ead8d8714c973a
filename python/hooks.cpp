#include "hooks.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "convert_solve.h"
#include "mpi_hooks.h"

namespace tav::python {

namespace {

// 0 until the first release of the lock notes it; no thread can wait for
// the lock before then.
std::atomic<unsigned long> main_thread_ident{0};

bool parked_at_exit() {
    return Py_IsFinalizing() != 0 && PyThread_get_thread_ident() != main_thread_ident.load();
}

[[noreturn]] void park_for_good() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the lock through `take`; the pthread_exit of a finalization that
// began while this thread waited parks it.
template <typename Take>
void take_or_park(Take take) {
    if (parked_at_exit()) park_for_good();
#if defined(__GLIBCXX__)
    try {
        take();
    } catch (abi::__forced_unwind&) {
        park_for_good();
    }
#else
    take();
#endif
}

struct ReleaseWithLock {
    void operator()(const py::object* object) const {
        // At the exit, a thread that would be parked leaks the object: its
        // count must not be touched without the lock.
        if (PyGILState_Check() == 0 && parked_at_exit()) return;
        TakenLock lock;
        delete object;
    }
};

void throw_pending_signal() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace

TakenLock::TakenLock() {
    if (PyGILState_Check() != 0) {
        lock_.emplace();
        return;
    }
    take_or_park([this] { lock_.emplace(); });
}

void note_main_thread() {
    if (main_thread_ident.load() != 0) return;
    const py::object ident = py::module_::import("_thread").attr("_get_main_thread_ident")();
    main_thread_ident.store(py::cast<unsigned long>(ident));
}

void take_lock_back(PyThreadState* state) {
    take_or_park([state] { PyEval_RestoreThread(state); });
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
