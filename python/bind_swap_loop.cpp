// Body of compute_swap_loop.
#include "bindings.h"
#include "convert_structures.h"
#include "convert_swap_loop.h"
#include "hooks.h"
#include "swap_loop.h"

namespace tav::python {

py::dict bind_compute_swap_loop(py::dict ready, py::dict options) {
    const ReadyModel model = ready_model_from_dict(ready);
    SwapLoopOptions swap_options = swap_loop_options_from_dict(options);
    swap_options.cancel_check = make_python_cancel_check();
    return swap_loop_result_to_dict(compute_swap_loop(model, swap_options));
}

}  // namespace tav::python
