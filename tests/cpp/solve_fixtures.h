// Small substituted rock-salt models and an enumeration of their candidates
// that does not go through the candidate decoder, shared by the window
// evaluation and solve tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ewald.h"
#include "records.h"
#include "search_space.h"
#include "solve_records.h"

namespace solve_fixtures {

inline constexpr double kMgOLattice = 4.21;

// Conventional rock-salt MgO cell: Mg at the fcc points, O shifted by a/2.
inline tav::ReadyModel magnesia(std::int32_t nx = 1, std::int32_t ny = 1, std::int32_t nz = 1) {
    tav::ReadyModel model;
    model.lattice = {{kMgOLattice, 0, 0}, {0, kMgOLattice, 0}, {0, 0, kMgOLattice}};
    const double fcc[4][3] = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
    for (const auto& p : fcc) model.atoms.push_back({"Mg", 2.0, p[0], p[1], p[2]});
    for (const auto& p : fcc) {
        model.atoms.push_back({"O", -2.0, p[0] + 0.5 >= 1.0 ? p[0] - 0.5 : p[0] + 0.5, p[1], p[2]});
    }
    model.supercell_expansion = {nx, ny, nz};
    model.rg_find_factor = 1;
    model.chop_level = 8.0;
    model.output_prefix = "mgo";
    return model;
}

inline tav::ReadyRecipe recipe(const std::string& from, double oxidation, std::int32_t pickup,
                               std::vector<tav::RecipeModification> modifications) {
    tav::ReadyRecipe r;
    r.from_kind = from;
    r.oxidation = oxidation;
    r.random_pickup = pickup;
    r.modifications = std::move(modifications);
    return r;
}

// Li+ and Al3+ on Mg sites: the pair keeps the cell neutral.
inline tav::ReadyRecipe lithium_aluminium(std::int32_t pickup, std::int32_t li, std::int32_t al) {
    return recipe("Mg", 2.0, pickup, {{"Li", 1.0, li}, {"Al", 3.0, al}});
}

// F- and N3- on O sites.
inline tav::ReadyRecipe fluorine_nitrogen(std::int32_t pickup, std::int32_t f, std::int32_t n) {
    return recipe("O", -2.0, pickup, {{"F", -1.0, f}, {"N", -3.0, n}});
}

inline tav::ReadyModel with_recipes(tav::ReadyModel model, std::vector<tav::ReadyRecipe> recipes) {
    model.recipes = std::move(recipes);
    return model;
}

// Every distinct arrangement of one recipe's labels (source kind and the
// modifications' kinds with their counts) over the first `random_pickup`
// sites of its kind, as (kind, charge) lists, in next_permutation order.
struct Placement {
    std::vector<std::string> kinds;
    std::vector<double> charges;
};

inline std::vector<Placement> all_placements(const tav::ReadyRecipe& r) {
    std::vector<std::pair<std::string, double>> labels;
    std::int32_t modified = 0;
    for (const auto& m : r.modifications) {
        if (m.count <= 0 || m.to == tav::kVacancyKind) continue;
        for (std::int32_t i = 0; i < m.count; ++i) labels.emplace_back(m.to, m.oxidation);
        modified += m.count;
    }
    for (std::int32_t i = modified; i < r.random_pickup; ++i) labels.emplace_back(r.from_kind, r.oxidation);
    std::sort(labels.begin(), labels.end());
    std::vector<Placement> out;
    do {
        Placement p;
        for (const auto& label : labels) {
            p.kinds.push_back(label.first);
            p.charges.push_back(label.second);
        }
        out.push_back(std::move(p));
    } while (std::next_permutation(labels.begin(), labels.end()));
    return out;
}

// The supercell with the given placement per recipe written over the first
// sites of each recipe's kind (recipes of distinct kinds only).
inline tav::ReadyModel placed_model(const tav::ReadyModel& ready,
                                    const std::vector<const Placement*>& placements) {
    tav::ReadyModel model;
    model.lattice = tav::supercell_lattice(ready);
    model.output_prefix = ready.output_prefix;
    std::vector<tav::Site> sites = tav::expand_atoms_to_supercell(ready);
    for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
        std::size_t j = 0;
        for (tav::Site& site : sites) {
            if (site.kind != ready.recipes[r].from_kind || j >= placements[r]->kinds.size()) continue;
            site.kind = placements[r]->kinds[j];
            site.oxidation = placements[r]->charges[j];
            ++j;
        }
    }
    for (const tav::Site& s : sites) model.atoms.push_back({s.kind, s.oxidation, s.x, s.y, s.z});
    return model;
}

// Full Ewald energies of every combination of the recipes' placements.
inline std::vector<double> brute_force_energies(const tav::ReadyModel& ready) {
    std::vector<std::vector<Placement>> per_recipe;
    for (const auto& r : ready.recipes) per_recipe.push_back(all_placements(r));
    std::vector<double> energies;
    std::vector<std::size_t> choice(per_recipe.size(), 0);
    while (true) {
        std::vector<const Placement*> chosen;
        for (std::size_t r = 0; r < per_recipe.size(); ++r) chosen.push_back(&per_recipe[r][choice[r]]);
        energies.push_back(
            tav::compute_ewald_energy(placed_model(ready, chosen), ready.rg_find_factor, ready.chop_level)
                .total);
        std::size_t r = 0;
        while (r < choice.size() && ++choice[r] == per_recipe[r].size()) choice[r++] = 0;
        if (r == choice.size()) break;
    }
    return energies;
}

inline bool same_sites(const tav::Structure& a, const tav::Structure& b) {
    if (a.sites.size() != b.sites.size()) return false;
    for (std::size_t i = 0; i < a.sites.size(); ++i) {
        const tav::Site& x = a.sites[i];
        const tav::Site& y = b.sites[i];
        if (x.kind != y.kind || x.oxidation != y.oxidation || x.x != y.x || x.y != y.y || x.z != y.z)
            return false;
    }
    return true;
}

inline bool same_structure(const tav::Structure& a, const tav::Structure& b) {
    const auto same_vec = [](const tav::Vec3& u, const tav::Vec3& v) {
        return u.x == v.x && u.y == v.y && u.z == v.z;
    };
    return a.title == b.title && a.fractional_coordinates == b.fractional_coordinates &&
           same_vec(a.lattice.a, b.lattice.a) && same_vec(a.lattice.b, b.lattice.b) &&
           same_vec(a.lattice.c, b.lattice.c) && same_sites(a, b);
}

inline double full_energy(const tav::Structure& s, std::int32_t rg = 1, double chop = 8.0) {
    return tav::compute_ewald_energy(tav::ready_model_from_structure(s, rg), rg, chop).total;
}

}  // namespace solve_fixtures
