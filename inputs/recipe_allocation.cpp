/*
 * Turns per-primitive-cell species counts and target counts into one final recipe per supercell
 * species, with log lines describing each. Species come in order: primitive ones first, then
 * target kinds not yet present. In the default mode a recipe's target counts are summed against
 * the species' supercell count, so a shortage sets need_wyc and a surplus becomes vacancies. In
 * strict mode the targets are drawn down from shared remaining totals, first by each species' own
 * sites and then by spare sites handed to recipe targets, and any leftover on either side throws.
 */
#include "recipe_allocation.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "number_text.h"

namespace tav {

namespace {

constexpr const char* kShortageLine =
    "[INFO] Additional sites are required for {}: DNeed={} (Need={}, current={})";
constexpr const char* kUndistributedError =
    "StrictNoAddedSites could not fully distribute the available source sites for {}. Remaining capacity={}.";
constexpr const char* kInexactError =
    "StrictNoAddedSites requires an exact target count for non-recipe species {}. Delta={}.";
constexpr const char* kUnsatisfiedError =
    "StrictNoAddedSites could not satisfy the target count for {}. Remaining={}.";
constexpr const char* kOutOfRangeError = "compute_recipe_allocation: {} of {} is beyond the 32-bit range: {}";

// Only the first target of a kind is ever found, so a kind listed twice resolves to its first
// entry.
std::optional<std::size_t> first_target_index(const std::vector<KindCount>& targets,
                                              const std::string& kind) {
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (targets[i].kind == kind) return i;
    }
    return std::nullopt;
}

// Counts are formed in 64 bits (a sum of targets or Z times a species count can
// leave the 32-bit range) and narrowed only where a record keeps them.
std::int32_t narrow(std::int64_t value, const std::string& quantity, const std::string& kind) {
    // For example, 300000 primitive sites times a multiplier of 10000 gives 3e9, which throws here
    // instead of wrapping.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error(fill_template(kOutOfRangeError, {quantity, kind, std::to_string(value)}));
    }
    return static_cast<std::int32_t>(value);
}

std::string shortage_line(const std::string& kind, std::int64_t delta_need, std::int64_t need,
                          std::int64_t current) {
    return fill_template(kShortageLine,
                         {kind, std::to_string(delta_need), std::to_string(need), std::to_string(current)});
}

std::string species_line(const std::string& kind, std::int64_t need, std::int64_t delta_need,
                         std::int64_t current) {
    return "For n(" + kind + ")= " + std::to_string(need) + ": Needs " + std::to_string(delta_need) +
           " (currently, " + std::to_string(current) + ")";
}

std::string modification_line(const RecipeModification& modification) {
    return "... n(" + modification.to + ")= " + std::to_string(modification.count);
}

bool is_target_of_any_recipe(const std::vector<Recipe>& recipes, const std::string& kind) {
    for (const Recipe& recipe : recipes) {
        if (std::find(recipe.to.begin(), recipe.to.end(), kind) != recipe.to.end()) return true;
    }
    return false;
}

const Recipe* first_recipe_from(const std::vector<Recipe>& recipes, const std::string& kind) {
    for (const Recipe& recipe : recipes) {
        if (recipe.from_kind == kind) return &recipe;
    }
    return nullptr;
}

}  // namespace

double find_oxidation(const std::vector<KindOxidation>& charges, const std::string& kind) {
    for (const KindOxidation& entry : charges) {
        if (entry.kind == kind) return entry.oxidation;
    }
    return 0.0;
}

std::int32_t find_target_count(const std::vector<KindCount>& targets, const std::string& kind) {
    const auto index = first_target_index(targets, kind);
    return index ? targets[*index].count : 0;
}

RecipeAllocationResult compute_recipe_allocation(const std::vector<PrimitiveCellion>& primitive_cellions,
                                                 const std::vector<KindCount>& targets,
                                                 std::int32_t multiplier, bool strict,
                                                 const std::vector<Recipe>& recipes,
                                                 const std::vector<KindOxidation>& charges) {
    RecipeAllocationResult result;

    std::vector<Cellion>& cellions = result.cellions;
    for (const PrimitiveCellion& primitive : primitive_cellions) {
        Cellion cellion;
        cellion.kind = primitive.kind;
        cellion.n_primitive = primitive.n;
        cellion.oxidation = primitive.oxidation;
        cellions.push_back(cellion);
    }
    // A target kind with no primitive sites gets a zero site count, so its whole target shows up
    // as need.
    for (const KindCount& target : targets) {
        const bool known = std::any_of(cellions.begin(), cellions.end(),
                                       [&](const Cellion& c) { return c.kind == target.kind; });
        if (known) continue;
        Cellion cellion;
        cellion.kind = target.kind;
        cellion.oxidation = find_oxidation(charges, target.kind);
        cellions.push_back(cellion);
    }

    // remaining runs parallel to targets by index and is drawn down only in strict mode; spare
    // runs parallel to cellions.
    std::vector<std::int64_t> remaining;
    remaining.reserve(targets.size());
    for (const KindCount& target : targets) remaining.push_back(target.count);
    std::vector<std::int64_t> spare(cellions.size(), 0);

    auto current_of = [&](const Cellion& cellion) {
        return static_cast<std::int64_t>(multiplier) * cellion.n_primitive;
    };

    // Strict first pass: each species covers its own target from its own sites, and what it cannot
    // place stays spare for its recipe. For example, 8 Li sites against a Li target of 6 leave
    // remaining 0 and spare 2.
    if (strict) {
        for (std::size_t n = 0; n < cellions.size(); ++n) {
            const auto i = first_target_index(targets, cellions[n].kind);
            if (!i) continue;
            const std::int64_t current = current_of(cellions[n]);
            const std::int64_t take = std::min(remaining[*i], current);
            remaining[*i] -= take;
            spare[n] = current - take;
        }
    }

    // This pass goes in cellion order, which is also the order in which strict mode hands spare
    // sites to recipe targets, so earlier species draw on the remaining counts first.
    for (std::size_t n = 0; n < cellions.size(); ++n) {
        Cellion& cellion = cellions[n];
        const std::int64_t current = current_of(cellion);
        const Recipe* recipe = first_recipe_from(recipes, cellion.kind);
        cellion.has_recipe = recipe != nullptr;

        // A species with no recipe of its own that some recipe produces gets no final recipe and
        // no log lines, since the recipes producing it account for its target.
        if (recipe == nullptr && is_target_of_any_recipe(recipes, cellion.kind)) {
            cellion.skipped_in_other_recipe = true;
            continue;
        }

        FinalRecipe final_recipe;
        final_recipe.from_kind = cellion.kind;
        final_recipe.oxidation = cellion.oxidation;
        // Every source site is offered for random pickup, in a single trial.
        final_recipe.random_pickup = narrow(current, "the supercell count", cellion.kind);
        final_recipe.random_pickup_trial = 1;

        std::int64_t need = 0;
        std::int64_t delta_need = 0;
        // Default mode: need sums the target counts of every recipe target, including the source
        // kind when it is listed. For example, 8 Li sites, recipe Li to {Li, Na}, targets Li 5 and
        // Na 2: need 7, delta_need -1, one Na modification of 2, and vac 1.
        if (recipe != nullptr && !strict) {
            for (const std::string& to : recipe->to) {
                const std::int32_t count = find_target_count(targets, to);
                need += count;
                if (to != cellion.kind) {
                    final_recipe.modifications.push_back({to, find_oxidation(charges, to), count});
                }
            }
            delta_need = need - current;
        } else if (recipe != nullptr) {
            // Strict mode hands out only the spare sites left by the first pass, in the recipe's
            // target order. Each target takes at most what remains of its count, and a kind absent
            // from targets gets a zero-count modification.
            std::int64_t available = spare[n];
            for (const std::string& to : recipe->to) {
                if (to == cellion.kind) continue;
                std::int64_t count = 0;
                if (const auto j = first_target_index(targets, to)) {
                    count = std::min(remaining[*j], available);
                    remaining[*j] -= count;
                    available -= count;
                }
                final_recipe.modifications.push_back(
                    {to, find_oxidation(charges, to),
                     narrow(count, "the count given to " + to, cellion.kind)});
            }
            need = current;
            delta_need = 0;
            // For example, spare 2 with a Na target of 1 leaves 1 site undistributed and throws.
            if (available != 0) {
                throw std::runtime_error(
                    fill_template(kUndistributedError, {cellion.kind, std::to_string(available)}));
            }
        } else {
            // A species without a recipe must match its own target. Strict mode throws on any
            // difference; default mode turns it into vacancies or a shortage.
            need = find_target_count(targets, cellion.kind);
            delta_need = need - current;
            if (strict && delta_need != 0) {
                throw std::runtime_error(
                    fill_template(kInexactError, {cellion.kind, std::to_string(delta_need)}));
            }
        }

        cellion.need = narrow(need, "the need", cellion.kind);
        cellion.delta_need = narrow(delta_need, "the change of need", cellion.kind);
        // vac is minus delta_need, so a surplus of 1 gives one site to delete and a shortage gives
        // a negative count; strict mode deletes none.
        final_recipe.vac = strict ? 0 : narrow(-delta_need, "the vacancy count", cellion.kind);
        // A positive delta_need means more sites are needed than the supercell holds. It sets
        // need_wyc and adds a log line ahead of the species line.
        if (!strict && delta_need > 0) {
            result.need_wyc = true;
            result.log.push_back(shortage_line(cellion.kind, delta_need, need, current));
        }
        result.log.push_back(species_line(cellion.kind, need, delta_need, current));
        for (const RecipeModification& modification : final_recipe.modifications) {
            result.log.push_back(modification_line(modification));
        }
        result.final_recipes.push_back(std::move(final_recipe));
    }

    // Every target count must have been used up exactly, either by a species' own sites or by
    // recipe modifications.
    if (strict) {
        for (std::size_t k = 0; k < targets.size(); ++k) {
            if (remaining[k] != 0) {
                throw std::runtime_error(
                    fill_template(kUnsatisfiedError, {targets[k].kind, std::to_string(remaining[k])}));
            }
        }
    }
    return result;
}

}  // namespace tav
