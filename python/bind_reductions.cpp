// Binding bodies of the three reduction functions.
#include <vector>

#include "bindings.h"
#include "convert_reduction.h"
#include "dict_access.h"
#include "reduction.h"

namespace tav::python {

// Each input dict is read with StructureKeys::read, and all the records are then combined into one
// global reduction.
py::dict bind_combine_local_reductions(py::list inputs) {
    const std::vector<LocalReduction> records = read_records(
        inputs, [](const py::dict& d) { return local_reduction_from_dict(d, StructureKeys::read); });
    return global_reduction_to_dict(combine_local_reductions(records));
}

py::dict bind_extract_local_reduction_scalars(py::dict summary) {
    // A single summary is read with StructureKeys::ignore before only its scalars are extracted.
    const LocalReduction reduction = local_reduction_from_dict(summary, StructureKeys::ignore);
    return local_reduction_scalars_to_dict(extract_local_reduction_scalars(reduction));
}

// Scalar records from local_reduction_scalars_from_dict are combined into global scalars, with no
// full reduction read.
py::dict bind_combine_local_reduction_scalars(py::list inputs) {
    const std::vector<LocalReductionScalars> records =
        read_records(inputs, local_reduction_scalars_from_dict);
    return global_reduction_scalars_to_dict(combine_local_reduction_scalars(records));
}

}  // namespace tav::python
