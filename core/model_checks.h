// Checks that a model or structure can be scored at all, made by every call
// that scores one before it does any work: a cell with no finite energy, or
// recipes whose candidates do not exist, would otherwise come back as a
// success with meaningless numbers. Each throws std::runtime_error naming
// the field (or the recipe) and the values.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "records.h"

namespace tav {

// An expansion of at least 1 on every axis, a finite lattice with a volume,
// and finite coordinates and charges of the atoms and the recipes' targets.
void check_scorable_cell(const ReadyModel& model);

// A finite lattice with a volume and finite coordinates and charges.
void check_scorable_structure(const Structure& structure);

// Finite coordinates and charges of a list of sites (`list` names it).
void check_finite_sites(std::string_view list, const std::vector<Site>& sites);

// Finite charges of a list of records that replace a model's own charges
// (`field` names the list).
void check_finite_charge(std::string_view field, std::size_t index, double oxidation);
template <typename Charged>
void check_finite_charges(std::string_view field, const std::vector<Charged>& charged) {
    for (std::size_t i = 0; i < charged.size(); ++i) check_finite_charge(field, i, charged[i].oxidation);
}

// No recipe with a negative random_pickup. A modification count of 0 or
// below is not refused: such a modification is inert everywhere, and the
// guide writes negative "vac" counts for a shortage.
void check_recipe_counts(const ReadyModel& model);

// The pickups above, and every recipe's candidates exist: its effective
// modifications (as the search space counts them) assign no more sites than
// it picks, and it picks no more sites than its pool holds. A random_pickup
// of 0 with modifications is the swap-only start and passes.
void check_enumerable_recipes(const ReadyModel& model);

// Refuses an energy that a call would report which is not finite; the
// quantities that several calls report are named here.
inline constexpr const char* kBestEnergyQuantity = "the best energy";
inline constexpr const char* kInitialEnergyQuantity = "the initial energy";
void check_finite_energy(std::string_view call, std::string_view quantity, double energy);

}  // namespace tav
