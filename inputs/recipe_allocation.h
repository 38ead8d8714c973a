// Species-by-species allocation of supercell sites to the recipes' target kinds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guide_records.h"
#include "records.h"

namespace tav {

struct PrimitiveCellion {
    std::string kind;
    std::int32_t n = 0;
    double oxidation = 0.0;
};

struct Cellion {
    std::string kind;
    std::int32_t n_primitive = 0;
    double oxidation = 0.0;
    std::int32_t need = 0;
    std::int32_t delta_need = 0;  // positive: a shortage
    bool skipped_in_other_recipe = false;
    bool has_recipe = false;
};

struct FinalRecipe {
    std::string from_kind;
    double oxidation = 0.0;
    std::int32_t random_pickup = 0;
    std::int32_t random_pickup_trial = 1;
    std::int32_t vac = 0;  // sites left for deletion; negative when short
    std::vector<RecipeModification> modifications;
};

struct RecipeAllocationResult {
    std::vector<Cellion> cellions;
    std::vector<FinalRecipe> final_recipes;
    bool need_wyc = false;
    std::vector<std::string> log;
};

// `multiplier` is the number of primitive cells in the supercell. In strict
// mode every source site must be distributed exactly; a mismatch throws
// std::runtime_error. A count beyond the 32-bit range also throws.
RecipeAllocationResult compute_recipe_allocation(const std::vector<PrimitiveCellion>& primitive_cellions,
                                                 const std::vector<KindCount>& targets,
                                                 std::int32_t multiplier, bool strict,
                                                 const std::vector<Recipe>& recipes,
                                                 const std::vector<KindOxidation>& charges);

// First entry of the kind wins; 0.0 when there is none.
double find_oxidation(const std::vector<KindOxidation>& charges, const std::string& kind);
// First entry of the kind wins; 0 when there is none.
std::int32_t find_target_count(const std::vector<KindCount>& targets, const std::string& kind);

}  // namespace tav
