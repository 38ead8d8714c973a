/*
 * Builds concrete supercells from a ready model. Both builders expand the atoms into supercell
 * sites and gather each recipe's source-kind sites into a pool, taken from the sites before any
 * relabelling. The canonical expansion then relabels each pool's leading sites by the recipe's
 * effective modifications. The candidate model instead relabels them from one candidate's label
 * list and wraps the result as a new ready model. Where pools overlap, a later recipe overwrites
 * an earlier one.
 */
#include "canonical_models.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "candidates.h"

namespace tav {

namespace {

// Site pools of the recipes' source kinds, taken before any recipe applies;
// recipes with the same source kind share one pool.
std::vector<std::vector<std::uint64_t>> recipe_pools(const ReadyModel& ready,
                                                     const std::vector<Site>& sites) {
    // Keyed by source kind, so recipes with the same kind share one pool; emplace leaves an
    // already present key untouched.
    std::unordered_map<std::string, std::vector<std::uint64_t>> by_kind;
    for (const ReadyRecipe& recipe : ready.recipes)
        by_kind.emplace(recipe.from_kind, std::vector<std::uint64_t>{});
    // Scanning the sites in order leaves every pool in ascending site order.
    for (std::size_t s = 0; s < sites.size(); ++s) {
        const auto found = by_kind.find(sites[s].kind);
        if (found != by_kind.end()) found->second.push_back(static_cast<std::uint64_t>(s));
    }
    std::vector<std::vector<std::uint64_t>> pools;
    pools.reserve(ready.recipes.size());
    // Each recipe's kind was inserted above, so operator[] always finds an existing pool and
    // copies it.
    for (const ReadyRecipe& recipe : ready.recipes) pools.push_back(by_kind[recipe.from_kind]);
    return pools;
}

}  // namespace

CanonicalExpansion build_canonical_expansion(const ReadyModel& ready) {
    CanonicalExpansion expansion;
    Structure& structure = expansion.structure;
    structure.title = ready.output_prefix + kCanonicalTitleSuffix;
    structure.lattice = supercell_lattice(ready);
    structure.fractional_coordinates = true;
    structure.sites = expand_atoms_to_supercell(ready);
    expansion.recipe_site_indices = recipe_pools(ready, structure.sites);

    for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
        const std::vector<std::uint64_t>& pool = expansion.recipe_site_indices[r];
        // Modifications take the pool's first sites in order; a later recipe
        // of the same kind starts again at the first site.
        std::size_t cursor = 0;
        for (const RecipeModification& m : ready.recipes[r].modifications) {
            if (!is_effective_modification(m)) continue;
            // The pool may hold fewer sites than the counts ask for: with 5 sites and counts 2
            // then 4, the first takes pool[0..1] and the second min(4, 3) = 3 sites, pool[2..4].
            // The cursor never passes the pool's end, so the subtraction cannot wrap.
            const std::size_t take = std::min(static_cast<std::size_t>(m.count), pool.size() - cursor);
            for (std::size_t i = 0; i < take; ++i, ++cursor) {
                Site& site = structure.sites[static_cast<std::size_t>(pool[cursor])];
                site.kind = m.to;
                site.oxidation = m.oxidation;
            }
        }
    }
    return expansion;
}

Structure build_canonical_structure(const ReadyModel& ready) {
    // Only the structure is kept; the per-recipe site pools are discarded.
    return std::move(build_canonical_expansion(ready).structure);
}

ReadyModel build_candidate_model(const ReadyModel& ready, const SearchSpace& search_space,
                                 const std::vector<CandidateWindowEntry>& slots) {
    ReadyModel model;
    model.lattice = supercell_lattice(ready);
    // The sites are already expanded, so the new model is its own 1×1×1 supercell.
    model.supercell_expansion = {1, 1, 1};
    model.rg_find_factor = ready.rg_find_factor;
    model.chop_level = ready.chop_level;
    model.output_prefix = ready.output_prefix;

    std::vector<Site> sites = expand_atoms_to_supercell(ready);
    const std::vector<std::vector<std::uint64_t>> pools = recipe_pools(ready, sites);

    std::unordered_map<std::string, double> charges;
    for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
        const std::vector<std::uint64_t>& pool = pools[r];
        if (pool.empty()) continue;
        const std::vector<std::string>* labels = nullptr;
        // A slot's own labels win; otherwise the search space's first candidate is used; a recipe
        // with neither keeps its expanded sites.
        if (r < slots.size() && !slots[r].candidate_labels.empty()) {
            labels = &slots[r].candidate_labels;
        } else if (r < search_space.entries.size()) {
            labels = &search_space.entries[r].first_candidate_labels;
        }
        if (labels == nullptr || labels->empty()) continue;

        const ReadyRecipe& recipe = ready.recipes[r];
        charges.clear();
        // The source kind takes the recipe's charge and each effective target its own; a later
        // modification to the same target replaces an earlier one.
        charges[recipe.from_kind] = recipe.oxidation;
        for (const RecipeModification& m : recipe.modifications) {
            if (is_effective_modification(m)) charges[m.to] = m.oxidation;
        }
        // Only the first min(pool, labels) pool sites are relabelled; the rest keep their expanded
        // kind and charge.
        const std::size_t picked = std::min(pool.size(), labels->size());
        for (std::size_t j = 0; j < picked; ++j) {
            Site& site = sites[static_cast<std::size_t>(pool[j])];
            site.kind = (*labels)[j];
            const auto charge = charges.find(site.kind);
            // A label with no charge entry gets 0.0.
            site.oxidation = charge != charges.end() ? charge->second : 0.0;
        }
    }

    model.atoms.reserve(sites.size());
    std::unordered_map<std::string, std::size_t> kind_position;
    for (Site& site : sites) {
        // Species are listed in order of first appearance, and a kind met again adds to its
        // existing count. Atoms stay in site order; the kind is moved out only after emplace has
        // copied it as a key.
        const auto [where, inserted] = kind_position.emplace(site.kind, model.poscar_species_counts.size());
        if (inserted) model.poscar_species_counts.push_back(KindCount{site.kind, 0});
        model.poscar_species_counts[where->second].count += 1;
        model.atoms.push_back(ReadyAtom{std::move(site.kind), site.oxidation, site.x, site.y, site.z});
    }
    return model;
}

}  // namespace tav
