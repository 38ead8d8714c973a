// Module function that prepares a ready model from a guide input.
#include <optional>

#include "bindings.h"
#include "convert_guide.h"
#include "convert_guide_result.h"
#include "guide.h"
#include "hooks.h"

namespace tav::python {

py::dict bind_guide(py::dict input) {
    GuideInput guide_input = guide_input_from_dict(input);
    guide_input.options.cancel_check = make_python_cancel_check();
    // Without the lock, as compute_add_ions, so that other threads run meanwhile.
    std::optional<GuideResult> result;
    run_without_lock([&] { result.emplace(guide(guide_input)); });
    return guide_result_to_dict(*result);
}

}  // namespace tav::python
