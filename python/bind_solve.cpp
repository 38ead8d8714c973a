// Body of solve: the computation runs without the interpreter lock; every
// hook takes it back for its own Python work.
#include <memory>
#include <optional>

#include "core/solve.h"
#include "python/bindings.h"
#include "python/convert_solve.h"
#include "python/hooks.h"
#include "python/mpi_hooks.h"

namespace tav::python {

py::dict bind_solve(py::dict input) {
    // The input holds the progress hook's Python reference: it is made and
    // released with the lock held.
    auto solve_input = std::make_unique<SolveInput>(solve_input_from_dict(input));
    SolveOptions& options = solve_input->options;
    options.cancel_check = make_python_cancel_check();
    if (options.mpi_adaptive_stride_sync) options.broadcast_hook = make_mpi_broadcast_hook();
    if (options.mpi_dynamic_chunking) options.dynamic_chunk_hook = make_mpi_dynamic_chunk_hook();

    std::optional<SolveResult> result;
    {
        py::gil_scoped_release unlocked;
        result.emplace(tav::solve(*solve_input));
    }
    py::dict out = solve_result_to_dict(*result);
    {
        // The result holds no Python object; its structures go without the lock.
        py::gil_scoped_release unlocked;
        result.reset();
    }
    solve_input.reset();
    return out;
}

}  // namespace tav::python
