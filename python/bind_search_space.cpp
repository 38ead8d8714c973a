// Bodies of analyze_search_space and the two candidate decoders.
#include <pybind11/stl.h>

#include "bindings.h"
#include "candidates.h"
#include "convert_search.h"
#include "convert_structures.h"
#include "dict_access.h"
#include "search_space.h"

namespace tav::python {

namespace {

// The decoders read their recipe with the required form throughout: the
// source kind only under "from", and each modification's target only
// under "to".
RecipeModification decoder_modification_from_dict(const py::dict& d) {
    // All three keys are required; the target kind is read only from "to".
    RecipeModification modification;
    modification.to = require_string(d, "to");
    modification.oxidation = require_double(d, "oxidation");
    modification.count = require_int(d, "count");
    return modification;
}

ReadyRecipe decoder_recipe_from_dict(const py::dict& d) {
    // The source kind is read only from "from"; the modifications list is read element by element
    // through decoder_modification_from_dict.
    ReadyRecipe recipe;
    recipe.from_kind = require_string(d, "from");
    recipe.oxidation = require_double(d, "oxidation");
    recipe.random_pickup = require_int(d, "random_pickup");
    recipe.random_pickup_trial = require_int(d, "random_pickup_trial");
    recipe.modifications = read_list(d, "modifications", decoder_modification_from_dict);
    return recipe;
}

// Labels are built from the same recipe and indices, so the two lists describe one assignment.
py::dict decoded_to_dict(const ReadyRecipe& recipe, const std::vector<std::int32_t>& indices) {
    py::dict d;
    d["indices"] = indices;
    d["labels"] = candidate_labels_from_indices(recipe, indices);
    return d;
}

}  // namespace

// The integer index goes to decode_candidate_assignment.
py::dict bind_decode_candidate_assignment(py::dict recipe, std::uint64_t index) {
    const ReadyRecipe decoded_recipe = decoder_recipe_from_dict(recipe);
    return decoded_to_dict(decoded_recipe, decode_candidate_assignment(decoded_recipe, index));
}

// The same recipe read, with the index given as a double to the _ld decoder.
py::dict bind_decode_candidate_assignment_ld(py::dict recipe, double index) {
    const ReadyRecipe decoded_recipe = decoder_recipe_from_dict(recipe);
    return decoded_to_dict(decoded_recipe, decode_candidate_assignment_ld(decoded_recipe, index));
}

// The whole ready dict is converted before the analysis runs, and its result comes back as a dict.
py::dict bind_analyze_search_space(py::dict ready) {
    return search_space_analysis_to_dict(analyze_search_space(ready_model_from_dict(ready)));
}

}  // namespace tav::python
