// Dict forms of the search-space records.
#pragma once

#include <pybind11/pybind11.h>

#include "search_space.h"

namespace tav::python {

namespace py = pybind11;

py::dict recipe_search_space_to_dict(const RecipeSearchSpace& entry);
py::dict recipe_range_to_dict(const RecipeRange& range);
py::dict work_slice_to_dict(const WorkSlice& slice);
py::dict first_enumeration_to_dict(const FirstEnumeration& first);
py::dict candidate_window_entry_to_dict(const CandidateWindowEntry& entry);
// The window's parity is decoding state, not part of its dict.
py::dict primary_slice_window_to_dict(const PrimarySliceWindow& window);

// The whole record, as a solve result carries it.
py::dict search_space_to_dict(const SearchSpace& search_space);
// The three fields that the analysis alone fills, as analyze_search_space
// returns them.
py::dict search_space_analysis_to_dict(const SearchSpace& search_space);

}  // namespace tav::python
