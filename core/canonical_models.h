// Concrete supercells of a ready model: the canonical expansion (every
// recipe's modifications applied in a fixed order, with each recipe's site
// pool) and the candidate model of one chosen candidate per recipe.
//
// Vacancy targets never remove a site here: their sites keep the source kind
// (with the atom's own charge in the canonical expansion and the recipe's
// charge in a candidate model).
#pragma once

#include <cstdint>
#include <vector>

#include "records.h"
#include "search_space.h"

namespace tav {

struct CanonicalExpansion {
    Structure structure;
    // Per recipe, ascending supercell indices of the sites of its source kind.
    std::vector<std::vector<std::uint64_t>> recipe_site_indices;
};

inline constexpr const char* kCanonicalTitleSuffix = "::canonical";

CanonicalExpansion build_canonical_expansion(const ReadyModel& ready);
Structure build_canonical_structure(const ReadyModel& ready);

// `slots` holds one entry per recipe; an entry without labels (or a missing
// one) takes the recipe's first candidate from the search space.
ReadyModel build_candidate_model(const ReadyModel& ready, const SearchSpace& search_space,
                                 const std::vector<CandidateWindowEntry>& slots);

}  // namespace tav
