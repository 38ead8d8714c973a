/*
 * Writes the search-space records as Python dicts for a solve result, with one builder per record.
 * The whole search space holds its per-recipe entries, the work slice with its recipe ranges, the
 * first enumeration, and the primary slice window with its candidate entries. Conversion runs one
 * way only; no reader is defined here. Vector fields of indices and labels become Python lists
 * through the pybind11 STL casters included above.
 */
#include "convert_search.h"

#include <pybind11/stl.h>

#include "convert_structures.h"

namespace tav::python {

namespace {

// Shared by the full record and the analysis form, so both give each recipe entry the same dict
// shape. Elements keep their vector order, one dict each; an empty vector gives an empty list.
py::list entries_to_list(const std::vector<RecipeSearchSpace>& entries) {
    py::list out;
    for (const RecipeSearchSpace& entry : entries) out.append(recipe_search_space_to_dict(entry));
    return out;
}

}  // namespace

// The key for from_kind is `from`, the same key that ready_recipe_to_dict writes. The assigned
// counts go through kind_count_to_dict, one dict per count.
py::dict recipe_search_space_to_dict(const RecipeSearchSpace& entry) {
    py::dict d;
    d["from"] = entry.from_kind;
    d["random_pickup"] = entry.random_pickup;
    d["random_pickup_trial"] = entry.random_pickup_trial;
    d["unchanged_count"] = entry.unchanged_count;
    py::list assigned;
    for (const KindCount& count : entry.assigned_counts) assigned.append(kind_count_to_dict(count));
    d["assigned_counts"] = assigned;
    d["jobsize_u64"] = entry.jobsize_u64;
    d["jobsize_ld"] = entry.jobsize_ld;
    d["jobsize_saturated"] = entry.jobsize_saturated;
    d["first_candidate_indices"] = entry.first_candidate_indices;
    d["first_candidate_labels"] = entry.first_candidate_labels;
    d["candidate_count_log10"] = entry.candidate_count_log10;
    return d;
}

py::dict recipe_range_to_dict(const RecipeRange& range) {
    py::dict d;
    d["recipe_index"] = range.recipe_index;
    d["start"] = range.start;
    d["end"] = range.end;
    return d;
}

py::dict work_slice_to_dict(const WorkSlice& slice) {
    py::dict d;
    d["integer_job"] = slice.integer_job;
    d["primary_recipe_index"] = slice.primary_recipe_index;
    d["world_size"] = slice.world_size;
    d["rank"] = slice.rank;
    d["has_saturated_jobsize"] = slice.has_saturated_jobsize;
    py::list ranges;
    // Ranges keep their vector order; each range's recipe_index, start and end are written
    // unchanged.
    for (const RecipeRange& range : slice.recipe_ranges) ranges.append(recipe_range_to_dict(range));
    d["recipe_ranges"] = ranges;
    return d;
}

py::dict first_enumeration_to_dict(const FirstEnumeration& first) {
    py::dict d;
    d["recipe_index"] = first.recipe_index;
    d["candidate_index"] = first.candidate_index;
    d["candidate_indices"] = first.candidate_indices;
    d["candidate_labels"] = first.candidate_labels;
    return d;
}

py::dict candidate_window_entry_to_dict(const CandidateWindowEntry& entry) {
    py::dict d;
    d["candidate_index"] = entry.candidate_index;
    d["candidate_indices"] = entry.candidate_indices;
    d["candidate_labels"] = entry.candidate_labels;
    return d;
}

// Only the counts, the offsets and has_more are written alongside the candidates, which keep their
// vector order.
py::dict primary_slice_window_to_dict(const PrimarySliceWindow& window) {
    py::dict d;
    d["recipe_index"] = window.recipe_index;
    d["start_index"] = window.start_index;
    d["end_index"] = window.end_index;
    d["available_count"] = window.available_count;
    d["decoded_count"] = window.decoded_count;
    d["requested_offset"] = window.requested_offset;
    d["next_offset"] = window.next_offset;
    d["has_more"] = window.has_more;
    py::list candidates;
    for (const CandidateWindowEntry& entry : window.candidates) {
        candidates.append(candidate_window_entry_to_dict(entry));
    }
    d["candidates"] = candidates;
    return d;
}

py::dict search_space_to_dict(const SearchSpace& search_space) {
    py::dict d;
    d["entries"] = entries_to_list(search_space.entries);
    d["primary_recipe_index"] = search_space.primary_recipe_index;
    d["total_candidate_count_log10"] = search_space.total_candidate_count_log10;
    d["work_slice"] = work_slice_to_dict(search_space.work_slice);
    d["first_enumeration"] = first_enumeration_to_dict(search_space.first_enumeration);
    d["primary_slice_window"] = primary_slice_window_to_dict(search_space.primary_slice_window);
    return d;
}

// Writes only these three keys, in a different order from search_space_to_dict, so
// total_candidate_count_log10 comes first in the dict.
py::dict search_space_analysis_to_dict(const SearchSpace& search_space) {
    py::dict d;
    d["total_candidate_count_log10"] = search_space.total_candidate_count_log10;
    d["primary_recipe_index"] = search_space.primary_recipe_index;
    d["entries"] = entries_to_list(search_space.entries);
    return d;
}

}  // namespace tav::python
