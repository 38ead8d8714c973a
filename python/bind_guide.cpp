// Module function that prepares a ready model from a guide input.
#include "inputs/guide.h"
#include "python/bindings.h"
#include "python/convert_guide.h"
#include "python/convert_guide_result.h"

namespace tav::python {

py::dict bind_guide(py::dict input) {
    return guide_result_to_dict(guide(guide_input_from_dict(input)));
}

}  // namespace tav::python
