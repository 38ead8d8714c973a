// Small cells shared by the swap-loop tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ewald_fixtures.h"
#include "records.h"

namespace local_search_fixtures {

// Rock-salt Madelung constant (nearest-neighbour distance as the unit).
inline constexpr double kRockSaltMadelung = 1.747564594633182;

inline tav::ReadyRecipe recipe(const std::string& from, std::vector<tav::RecipeModification> mods) {
    tav::ReadyRecipe r;
    r.from_kind = from;
    r.modifications = std::move(mods);
    return r;
}

// Simple cubic sites 2 Å apart in a 2x2x2 supercell; the canonical expansion
// puts the kind A on the x = 0 layer and B on the x = 1 layer.
inline tav::ReadyModel layered_cube(double charge_a, double charge_b) {
    tav::ReadyModel model;
    model.lattice = ewald_fixtures::cubic(2.0);
    model.atoms = {{"X", 0.0, 0.0, 0.0, 0.0}};
    model.supercell_expansion = {2, 2, 2};
    model.output_prefix = "cube";
    model.recipes = {recipe("X", {{"A", charge_a, 4}, {"B", charge_b, 4}})};
    return model;
}

// The factor at which the cube's sums converge.
inline std::int32_t cube_factor() {
    static const std::int32_t factor = ewald_fixtures::converged_factor(ewald_fixtures::rock_salt(4.0));
    return factor;
}

// Four ion pairs at a nearest-neighbour distance of 2 Å.
inline double cube_rock_salt_energy() { return -4.0 * kRockSaltMadelung * ewald_fixtures::kCoulomb / 2.0; }

// Whether the kinds alternate like rock salt: equal to site 0 exactly on the
// sites of even x + y + z (in half cells).
inline bool is_rock_salt_ordering(const tav::Structure& s) {
    for (const tav::Site& site : s.sites) {
        const long parity = std::lround(2.0 * (site.x + site.y + site.z)) % 2;
        if ((site.kind == s.sites.front().kind) != (parity == 0)) return false;
    }
    return !s.sites.empty();
}

}  // namespace local_search_fixtures
