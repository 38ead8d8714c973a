#include "hooks.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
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

// Runs `call`, one C API call and nothing else, under the guard in a frame
// of its own that is never inlined: the guard must unwind in a frame that
// may throw, never inside a caller's noexcept one, where the unwinding would
// end in std::terminate before it.
template <typename Call>
[[gnu::noinline]] auto parking(Call call) {
    ParkIfForcedOut guard;
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        guard.left();
    } else {
        auto result = call();
        guard.left();
        return result;
    }
}

// Takes the lock through `take`, or parks the thread.
template <typename Take>
void take_or_park(Take take) {
    if (parked_at_exit()) park_for_good();
    parking(take);
}

py::object owned_or_thrown(PyObject* result) {
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Drops the reference; the object's finaliser may run Python code.
void drop_or_park(py::object object) {
    PyObject* const raw = object.release().ptr();
    parking([raw] { Py_XDECREF(raw); });
}

struct ReleaseWithLock {
    // Called from the shared count's noexcept release.
    void operator()(py::object* object) const {
        // At the exit, a thread that would be parked leaks the object: its
        // count must not be touched without the lock.
        if (PyGILState_Check() == 0 && parked_at_exit()) return;
        TakenLock lock;
        drop_or_park(std::move(*object));
        delete object;
    }
};

void throw_pending_signal() {
    // Also runs a collection that is due, and with it finalisers.
    if (parking([] { return PyErr_CheckSignals(); }) != 0) throw py::error_already_set();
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
    take_or_park([this] { lock_.emplace(); });
}

void note_main_thread() {
    const py::object ident = py::module_::import("_thread").attr("_get_main_thread_ident")();
    main_thread_ident.store(py::cast<unsigned long>(ident));
}

void take_lock_back(PyThreadState* state) {
    take_or_park([state] { PyEval_RestoreThread(state); });
}

py::object call_or_park(py::handle callable, py::handle args, py::handle kwargs) {
    return owned_or_thrown(parking([&] { return PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()); }));
}

py::object import_or_park(const char* name) {
    return owned_or_thrown(parking([name] { return PyImport_ImportModule(name); }));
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
