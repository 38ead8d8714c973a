// Body of compute_generalized_swap_loop.
#include "bindings.h"
#include "convert_generalized_swap.h"
#include "convert_structures.h"
#include "generalized_swap.h"
#include "hooks.h"

namespace tav::python {

// Converts the ready model and the options, adds the cancel check, and runs the loop with the
// interpreter lock held.
py::dict bind_compute_generalized_swap_loop(py::dict ready, py::dict options) {
    const ReadyModel model = ready_model_from_dict(ready);
    GeneralizedSwapOptions swap_options = generalized_swap_options_from_dict(options);
    swap_options.cancel_check = make_python_cancel_check();
    return generalized_swap_result_to_dict(compute_generalized_swap_loop(model, swap_options));
}

}  // namespace tav::python
