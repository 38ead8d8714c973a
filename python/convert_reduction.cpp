/*
 * Converts local and global reduction records, full and scalar-only, to and from Python dicts. A
 * visitor template walks each record's field-list macro and calls a functor with each field's name
 * and reference. DictReader fills fields from a dict and DictWriter stores them, so reading and
 * writing use the same keys. Structure fields are visited only for the full record types, and the
 * reader can also be told to ignore them. Structure and EnergyTable fields get overloads that
 * convert nested dicts instead of casting directly.
 */
#include "convert_reduction.h"

#include <type_traits>

#include "convert_search_records.h"
#include "convert_structures.h"
#include "dict_access.h"

namespace tav::python {

namespace {

// Every form's keys come from its record's field list, in dict order, and
// serve both reading and writing; only the full records carry the structure
// keys.
#define TAV_VISIT_FIELD(type, name, init) visit(#name, r.name);
#define TAV_VISIT_STRUCTURE(name) \
    if constexpr (with_structures) visit(#name, r.name);

template <typename Local, typename Visit>
void visit_local_reduction(Local& r, Visit&& visit) {
    // True only for LocalReduction, with const stripped so the writer's const record also matches;
    // LocalReductionScalars skips the structure fields.
    constexpr bool with_structures = std::is_same_v<std::remove_const_t<Local>, LocalReduction>;
    TAV_LOCAL_REDUCTION_FIELDS(TAV_VISIT_FIELD, TAV_VISIT_STRUCTURE)
}

template <typename Global, typename Visit>
void visit_global_reduction(Global& r, Visit&& visit) {
    constexpr bool with_structures = std::is_same_v<std::remove_const_t<Global>, GlobalReduction>;
    TAV_GLOBAL_REDUCTION_FIELDS(TAV_VISIT_FIELD, TAV_VISIT_STRUCTURE)
}

#undef TAV_VISIT_STRUCTURE
#undef TAV_VISIT_FIELD

// For Structure and EnergyTable fields, the non-template overloads are exact matches, so they are
// chosen over the template.
class DictReader {
public:
    DictReader(const py::dict& d, StructureKeys structures) : d_(d), structures_(structures) {}

    template <typename T>
    void operator()(const char* key, T& field) const {
        read_optional(d_, key, field);
    }

    void operator()(const char* key, Structure& field) const {
        // The field keeps its prior value when ignoring is requested, when the key is absent, or
        // when the key holds None.
        if (structures_ == StructureKeys::ignore || !has_key(d_, key)) return;
        const py::object value = item(d_, key);
        if (value.is_none()) return;
        field = structure_from_dict(as_dict(value));
    }

    void operator()(const char* key, EnergyTable& field) const {
        // A present key is converted with no None check and no ignore flag, unlike structures.
        if (has_key(d_, key)) field = energy_table_from_dict(as_dict(item(d_, key)));
    }

private:
    // The reader holds a reference, so it must not outlive the dict; each use here is a temporary
    // within one call.
    const py::dict& d_;
    StructureKeys structures_;
};

class DictWriter {
public:
    explicit DictWriter(py::dict& d) : d_(d) {}

    template <typename T>
    void operator()(const char* key, const T& value) const {
        d_[key] = value;
    }

    void operator()(const char* key, const Structure& value) const { d_[key] = structure_to_dict(value); }

    void operator()(const char* key, const EnergyTable& value) const {
        d_[key] = energy_table_to_dict(value);
    }

private:
    py::dict& d_;
};

template <typename Record>
py::dict local_to_dict(const Record& record) {
    py::dict d;
    visit_local_reduction(record, DictWriter(d));
    return d;
}

template <typename Record>
py::dict global_to_dict(const Record& record) {
    py::dict d;
    visit_global_reduction(record, DictWriter(d));
    return d;
}

}  // namespace

LocalReduction local_reduction_from_dict(const py::dict& d, StructureKeys structures) {
    LocalReduction reduction;
    visit_local_reduction(reduction, DictReader(d, structures));
    return reduction;
}

LocalReductionScalars local_reduction_scalars_from_dict(const py::dict& d) {
    LocalReductionScalars scalars;
    // Scalar records have no structure fields, so ignore changes nothing here.
    visit_local_reduction(scalars, DictReader(d, StructureKeys::ignore));
    return scalars;
}

py::dict local_reduction_to_dict(const LocalReduction& reduction) { return local_to_dict(reduction); }

py::dict local_reduction_scalars_to_dict(const LocalReductionScalars& scalars) {
    return local_to_dict(scalars);
}

py::dict global_reduction_to_dict(const GlobalReduction& global) { return global_to_dict(global); }

py::dict global_reduction_scalars_to_dict(const GlobalReductionScalars& global) {
    return global_to_dict(global);
}

}  // namespace tav::python
