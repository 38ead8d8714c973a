// Body of run: the guide and the solve run without the interpreter lock,
// with the same hooks as solve installed and the signal check in the guide.
#include <memory>
#include <utility>

#include "bindings.h"
#include "convert_run.h"
#include "hooks.h"
#include "run.h"

namespace tav::python {

py::dict bind_run(py::dict input) {
    // The input holds the progress hook's Python reference: it is made and
    // released with the lock held.
    auto run_input = std::make_unique<RunInput>(run_input_from_dict(input));
    install_run_hooks(*run_input);
    return call_without_lock(
        std::move(run_input), [](const RunInput& in) { return tav::run(in); }, run_result_to_dict);
}

}  // namespace tav::python
