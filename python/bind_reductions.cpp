// Binding bodies of the three reduction functions.
#include <utility>
#include <vector>

#include "core/reduction.h"
#include "python/bindings.h"
#include "python/convert_reduction.h"
#include "python/dict_access.h"

namespace tav::python {

namespace {

// The elements are held by a private tuple while they are converted: a
// conversion may run Python code that changes the caller's list. The copy
// takes the list's own items, also for a subclass with its own __iter__.
template <typename Convert>
auto read_elements(const py::list& inputs, Convert convert) {
    const auto elements = py::reinterpret_steal<py::tuple>(PyList_AsTuple(inputs.ptr()));
    if (!elements) throw py::error_already_set();
    std::vector<decltype(convert(std::declval<const py::dict&>()))> records;
    records.reserve(elements.size());
    for (const py::handle element : elements) records.push_back(convert(as_dict(element)));
    return records;
}

}  // namespace

py::dict bind_combine_local_reductions(py::list inputs) {
    const std::vector<LocalReduction> records = read_elements(inputs, [](const py::dict& d) {
        return local_reduction_from_dict(d, StructureKeys::read);
    });
    return global_reduction_to_dict(combine_local_reductions(records));
}

py::dict bind_extract_local_reduction_scalars(py::dict summary) {
    const LocalReduction reduction = local_reduction_from_dict(summary, StructureKeys::ignore);
    return local_reduction_scalars_to_dict(extract_local_reduction_scalars(reduction));
}

py::dict bind_combine_local_reduction_scalars(py::list inputs) {
    const std::vector<LocalReductionScalars> records =
        read_elements(inputs, local_reduction_scalars_from_dict);
    return global_reduction_scalars_to_dict(combine_local_reduction_scalars(records));
}

}  // namespace tav::python
