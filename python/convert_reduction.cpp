#include "python/convert_reduction.h"

#include <type_traits>

#include "python/convert_search_records.h"
#include "python/convert_structures.h"
#include "python/dict_access.h"

namespace tav::python {

namespace {

// Each form's keys are listed once, in dict order, and serve both reading
// and writing. The local forms share their keys, as do the global forms;
// only the full records carry the structure keys.

template <typename Local, typename Visit>
void visit_local_reduction(Local& r, Visit&& visit) {
    visit("rank", r.rank);
    visit("world_size", r.world_size);
    visit("primary_recipe_index", r.primary_recipe_index);
    visit("processed_chunks", r.processed_chunks);
    visit("processed_candidates", r.processed_candidates);
    visit("initial_offset", r.initial_offset);
    visit("next_offset", r.next_offset);
    visit("has_more", r.has_more);
    visit("exhaust_all", r.exhaust_all);
    visit("has_samples", r.has_samples);
    visit("local_e_min", r.local_e_min);
    visit("local_e_max", r.local_e_max);
    visit("local_best_candidate_index", r.local_best_candidate_index);
    visit("local_worst_candidate_index", r.local_worst_candidate_index);
    visit("local_de_min_swap", r.local_de_min_swap);
    visit("local_swap_count", r.local_swap_count);
    if constexpr (std::is_same_v<std::remove_const_t<Local>, LocalReduction>) {
        visit("local_best_structure", r.local_best_structure);
        visit("local_worst_structure", r.local_worst_structure);
    }
    visit("local_best_structure_present", r.local_best_structure_present);
    visit("local_worst_structure_present", r.local_worst_structure_present);
    visit("local_energy_table", r.local_energy_table);
}

template <typename Global, typename Visit>
void visit_global_reduction(Global& g, Visit&& visit) {
    visit("world_size", g.world_size);
    visit("contributing_ranks", g.contributing_ranks);
    visit("total_processed_candidates", g.total_processed_candidates);
    visit("total_processed_chunks", g.total_processed_chunks);
    visit("any_has_more", g.any_has_more);
    visit("any_exhaust_all", g.any_exhaust_all);
    visit("has_samples", g.has_samples);
    visit("global_e_min", g.global_e_min);
    visit("global_e_max", g.global_e_max);
    visit("which_rank_global_e_min", g.which_rank_global_e_min);
    visit("which_rank_global_e_max", g.which_rank_global_e_max);
    visit("global_e_min_candidate_index", g.global_e_min_candidate_index);
    visit("global_e_max_candidate_index", g.global_e_max_candidate_index);
    visit("global_de_min_swap", g.global_de_min_swap);
    visit("global_swap_count", g.global_swap_count);
    visit("total_de_min_swap", g.total_de_min_swap);
    visit("total_swap_count", g.total_swap_count);
    if constexpr (std::is_same_v<std::remove_const_t<Global>, GlobalReduction>) {
        visit("global_best_structure", g.global_best_structure);
        visit("global_worst_structure", g.global_worst_structure);
    }
    visit("global_best_structure_present", g.global_best_structure_present);
    visit("global_worst_structure_present", g.global_worst_structure_present);
    visit("primary_recipe_index", g.primary_recipe_index);
    visit("primary_recipe_consistent", g.primary_recipe_consistent);
    visit("global_energy_table", g.global_energy_table);
}

class DictReader {
public:
    DictReader(const py::dict& d, StructureKeys structures) : d_(d), structures_(structures) {}

    template <typename T>
    void operator()(const char* key, T& field) const {
        read_optional(d_, key, field);
    }

    void operator()(const char* key, Structure& field) const {
        if (structures_ == StructureKeys::ignore || !has_key(d_, key)) return;
        const py::object value = d_[key];
        if (value.is_none()) return;
        field = structure_from_dict(as_dict(value));
    }

    void operator()(const char* key, EnergyTable& field) const {
        if (has_key(d_, key)) field = energy_table_from_dict(as_dict(d_[key]));
    }

private:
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

    void operator()(const char* key, const Structure& value) const {
        d_[key] = structure_to_dict(value);
    }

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
    visit_local_reduction(scalars, DictReader(d, StructureKeys::ignore));
    return scalars;
}

py::dict local_reduction_to_dict(const LocalReduction& reduction) {
    return local_to_dict(reduction);
}

py::dict local_reduction_scalars_to_dict(const LocalReductionScalars& scalars) {
    return local_to_dict(scalars);
}

py::dict global_reduction_to_dict(const GlobalReduction& global) { return global_to_dict(global); }

py::dict global_reduction_scalars_to_dict(const GlobalReductionScalars& global) {
    return global_to_dict(global);
}

}  // namespace tav::python
