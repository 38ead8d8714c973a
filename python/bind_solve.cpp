// Body of solve: the computation runs without the interpreter lock; every
// hook takes it back for its own Python work.
#include <memory>
#include <utility>

#include "bindings.h"
#include "convert_solve.h"
#include "hooks.h"
#include "solve.h"

namespace tav::python {

py::dict bind_solve(py::dict input) {
    // The input holds the progress hook's Python reference: it is made and
    // released with the lock held.
    auto solve_input = std::make_unique<SolveInput>(solve_input_from_dict(input));
    install_solve_hooks(solve_input->options);
    return call_without_lock(
        std::move(solve_input), [](const SolveInput& in) { return tav::solve(in); }, solve_result_to_dict);
}

}  // namespace tav::python
