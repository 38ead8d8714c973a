// Module function that prepares a ready model from a guide input.
#include "bindings.h"
#include "convert_guide.h"
#include "convert_guide_result.h"
#include "guide.h"
#include "hooks.h"

namespace tav::python {

py::dict bind_guide(py::dict input) {
    GuideInput guide_input = guide_input_from_dict(input);
    guide_input.options.cancel_check = make_python_cancel_check();
    return guide_result_to_dict(guide(guide_input));
}

}  // namespace tav::python
