// Bodies of the two wyc file readers.
#include "bindings.h"
#include "convert_symmetry.h"
#include "wyc_file.h"

namespace tav::python {

py::dict bind_parse_wyc_file(std::string path) {
    const WycFile file = parse_wyc_file(path);
    py::dict d;
    d["header_key"] = file.header_key;
    d["declared_n_wyc"] = file.declared_n_wyc;
    py::list entries;
    for (const WycEntry& entry : file.entries) {
        py::dict e;
        e["label"] = entry.label;
        e["matrix"] = wyc_matrix_to_list(entry.matrix);
        entries.append(e);
    }
    d["entries"] = entries;
    return d;
}

// Keys in the reader's own order, unlike the symmetry dict of a guide input.
py::dict bind_parse_wyc_file_to_symmetry_model(std::string path, std::int32_t space_group) {
    const SymmetryModel model = parse_wyc_file_to_symmetry_model(path, space_group);
    py::dict d;
    d["space_group"] = model.space_group;
    d["from_spglib"] = model.from_spglib;
    py::list operations;
    for (const WycOperation& operation : model.wyc_operations) {
        operations.append(wyc_matrix_to_list(operation));
    }
    d["wyc_operations"] = operations;
    return d;
}

}  // namespace tav::python
