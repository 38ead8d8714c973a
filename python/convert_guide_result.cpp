/*
 * Writes a guide result as a dict with the ready model under ready and everything else under a
 * nested diagnostics dict. Diagnostics holds the atom count, supercell expansion, range factor,
 * resolved per-kind assignments and messages.
 */
#include "convert_guide_result.h"

#include "convert_structures.h"

namespace tav::python {

namespace {

// Lists the counts assigned for one source kind, using the shared kind-count writer for each
// entry.
py::dict resolved_assignment_to_dict(const ResolvedAssignment& assignment) {
    py::dict d;
    d["from"] = assignment.from_kind;
    py::list counts;
    for (const KindCount& entry : assignment.assigned_counts) {
        counts.append(kind_count_to_dict(entry));
    }
    d["assigned_counts"] = counts;
    return d;
}

}  // namespace

py::dict guide_result_to_dict(const GuideResult& result) {
    py::dict diagnostics;
    diagnostics["n_atom_config"] = result.n_atom_config;
    py::list expansion;
    // The expansion becomes a plain list of its factors in order.
    for (std::int32_t factor : result.supercell_expansion) expansion.append(factor);
    diagnostics["supercell_expansion"] = expansion;
    diagnostics["rg_find_factor"] = result.rg_find_factor;
    py::list assignments;
    for (const ResolvedAssignment& assignment : result.resolved_assignments) {
        assignments.append(resolved_assignment_to_dict(assignment));
    }
    diagnostics["resolved_assignments"] = assignments;
    py::list messages;
    for (const std::string& line : result.messages) messages.append(line);
    diagnostics["messages"] = messages;

    py::dict d;
    d["ready"] = ready_model_to_dict(result.ready);
    d["diagnostics"] = diagnostics;
    return d;
}

}  // namespace tav::python
