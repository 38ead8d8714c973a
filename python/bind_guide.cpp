// Module function that prepares a ready model from a guide input.
#include "inputs/guide.h"
#include "python/bindings.h"
#include "python/convert_guide.h"
#include "python/convert_guide_result.h"
#include "python/hooks.h"

namespace tav::python {

py::dict bind_guide(py::dict input) {
    GuideInput guide_input = guide_input_from_dict(input);
    guide_input.options.cancel_check = make_python_cancel_check();
    return guide_result_to_dict(guide(guide_input));
}

}  // namespace tav::python
