#include "core/window_evaluation.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/candidates.h"

namespace tav {

namespace {

// The structure of the candidate model of a set of slots, kept between
// combinations: only the recipes' picked sites are rewritten, so a
// combination costs a few site writes instead of a new model and a new
// structure. The result equals, field for field, the structure of
// build_candidate_model for the same slots.
class CandidateStructure {
public:
    CandidateStructure(const ReadyModel& ready, const SearchSpace& search_space) {
        structure_.title = ready.output_prefix;
        structure_.lattice = supercell_lattice(ready);
        structure_.fractional_coordinates = true;
        structure_.sites = expand_atoms_to_supercell(ready);
        base_ = structure_.sites;

        std::unordered_map<std::string, std::vector<std::size_t>> pools;
        for (const ReadyRecipe& recipe : ready.recipes) pools.emplace(recipe.from_kind, std::vector<std::size_t>{});
        for (std::size_t s = 0; s < base_.size(); ++s) {
            const auto found = pools.find(base_[s].kind);
            if (found != pools.end()) found->second.push_back(s);
        }
        recipes_.resize(ready.recipes.size());
        for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
            const ReadyRecipe& recipe = ready.recipes[r];
            RecipeSites& sites = recipes_[r];
            sites.pool = pools[recipe.from_kind];
            if (r < search_space.entries.size()) sites.fallback = &search_space.entries[r].first_candidate_labels;
            // Later modifications of the same kind overwrite earlier charges.
            auto set_charge = [&sites](const std::string& kind, double charge) {
                for (auto& entry : sites.charges) {
                    if (entry.first == kind) {
                        entry.second = charge;
                        return;
                    }
                }
                sites.charges.emplace_back(kind, charge);
            };
            set_charge(recipe.from_kind, recipe.oxidation);
            for (const RecipeModification& m : recipe.modifications) {
                if (is_effective_modification(m)) set_charge(m.to, m.oxidation);
            }
        }
    }

    const Structure& apply(const std::vector<CandidateWindowEntry>& slots) {
        bool same_extent = true;
        for (std::size_t r = 0; r < recipes_.size(); ++r) {
            const RecipeSites& sites = recipes_[r];
            if (std::min(sites.pool.size(), labels_of(r, slots).size()) != sites.written) same_extent = false;
        }
        // With the same extents every site written last time is written
        // again in the same order; otherwise start from the plain expansion.
        if (!same_extent) {
            for (RecipeSites& sites : recipes_) {
                for (std::size_t j = 0; j < sites.written; ++j) {
                    const std::size_t s = sites.pool[j];
                    structure_.sites[s].kind = base_[s].kind;
                    structure_.sites[s].oxidation = base_[s].oxidation;
                }
            }
        }
        for (std::size_t r = 0; r < recipes_.size(); ++r) {
            RecipeSites& sites = recipes_[r];
            const std::vector<std::string>& labels = labels_of(r, slots);
            const std::size_t picked = std::min(sites.pool.size(), labels.size());
            for (std::size_t j = 0; j < picked; ++j) {
                Site& site = structure_.sites[sites.pool[j]];
                site.kind = labels[j];
                site.oxidation = sites.charge_of(labels[j]);
            }
            sites.written = picked;
        }
        return structure_;
    }

private:
    struct RecipeSites {
        std::vector<std::size_t> pool;
        std::vector<std::pair<std::string, double>> charges;
        const std::vector<std::string>* fallback = nullptr;
        std::size_t written = 0;

        double charge_of(const std::string& kind) const {
            for (const auto& entry : charges) {
                if (entry.first == kind) return entry.second;
            }
            return 0.0;
        }
    };

    // A slot without labels takes the recipe's first candidate.
    const std::vector<std::string>& labels_of(std::size_t r, const std::vector<CandidateWindowEntry>& slots) const {
        if (r < slots.size() && !slots[r].candidate_labels.empty()) return slots[r].candidate_labels;
        if (recipes_[r].fallback != nullptr) return *recipes_[r].fallback;
        return no_labels_;
    }

    Structure structure_;
    std::vector<Site> base_;
    std::vector<RecipeSites> recipes_;
    const std::vector<std::string> no_labels_;
};

// The decoding of one non-primary recipe, reused for all its candidates.
struct SecondaryDecoder {
    explicit SecondaryDecoder(const ReadyRecipe& recipe)
        : decoding(recipe), labels(build_decode_labels(recipe)) {}

    void decode(std::uint64_t index, CandidateWindowEntry& slot) {
        slot.candidate_index = index;
        // As a fresh decode: positions that an out-of-range index leaves
        // untouched read as label 0.
        std::fill(slot.candidate_indices.begin(), slot.candidate_indices.end(), 0);
        unrank_candidate(decoding, static_cast<std::int64_t>(index), nullptr, slot.candidate_indices, used);
        slot.candidate_labels.resize(slot.candidate_indices.size());
        for (std::size_t j = 0; j < slot.candidate_indices.size(); ++j) {
            const std::int32_t label = slot.candidate_indices[j];
            if (label < 0 || static_cast<std::size_t>(label) >= labels.size()) {
                // Not reached for a decoded candidate; throws the decoder's own message.
                slot.candidate_labels = candidate_labels_from_indices(labels, slot.candidate_indices);
                return;
            }
            slot.candidate_labels[j] = labels[static_cast<std::size_t>(label)].kind;
        }
    }

    RecipeDecoding decoding;
    std::vector<KindCount> labels;
    std::vector<std::int64_t> used;
};

void evaluate_candidate(WindowEvaluation& evaluation, const Structure& structure, SwapEnergyCache& cache,
                        const CandidateWindowEntry& primary, const std::string& label, bool save_memory) {
    const double energy = cache.total_energy_incremental(structure);
    add_energy(evaluation.stats, energy);
    evaluation.local_count_total += 1;
    // Strict comparisons: on ties the earlier evaluation stays.
    // Assigning into the kept snapshot reuses its storage.
    auto keep = [&](Snapshot& snapshot, bool& present) {
        snapshot.structure = structure;
        snapshot.energy = energy;
        snapshot.label = label;
        present = true;
    };
    if (energy < evaluation.local_e_min) {
        evaluation.local_e_min = energy;
        evaluation.local_best_candidate_index = primary.candidate_index;
        keep(evaluation.best, evaluation.best_present);
    }
    if (energy > evaluation.local_e_max) {
        evaluation.local_e_max = energy;
        evaluation.local_worst_candidate_index = primary.candidate_index;
        keep(evaluation.worst, evaluation.worst_present);
    }
    if (!save_memory) {
        WindowEvaluationEntry entry;
        entry.candidate_index = primary.candidate_index;
        entry.energy = energy;
        entry.candidate_indices = primary.candidate_indices;
        entry.candidate_labels = primary.candidate_labels;
        entry.snapshot = Snapshot{structure, energy, label};
        evaluation.entries.push_back(std::move(entry));
    }
}

}  // namespace

WindowEvaluation evaluate_window_nested(const ReadyModel& ready, const SearchSpace& search_space,
                                        std::int32_t /*rg_find_factor*/, double /*chop_level*/,
                                        SwapEnergyCache& cache, bool save_memory,
                                        const NestedWindowCallback& callback,
                                        const WindowInterruptCheck& interrupt) {
    WindowEvaluation evaluation;
    const PrimarySliceWindow& window = search_space.primary_slice_window;
    evaluation.recipe_index = window.recipe_index;
    if (window.recipe_index < 0) return evaluation;

    evaluation.local_e_min = std::numeric_limits<double>::infinity();
    evaluation.local_e_max = -std::numeric_limits<double>::infinity();

    const std::size_t primary = static_cast<std::size_t>(window.recipe_index);
    const std::size_t n_recipes = ready.recipes.size();
    std::vector<CandidateWindowEntry> slots(n_recipes);
    std::vector<std::size_t> order;
    for (std::size_t r = 0; r < n_recipes; ++r) {
        if (r != primary) order.push_back(r);
    }
    // One decoder per level, built before the walk.
    std::vector<SecondaryDecoder> decoders;
    decoders.reserve(order.size());
    for (const std::size_t a : order) decoders.emplace_back(ready.recipes[a]);

    CandidateStructure candidate_structure(ready, search_space);
    InterruptThrottle throttle(interrupt);
    std::uint64_t processed = 0;
    bool stop = false;
    std::string label;

    auto proceed = [&callback](std::size_t a, std::uint64_t i, std::uint64_t n, std::uint64_t done) {
        return !callback || callback(static_cast<std::int32_t>(a), i, n, done);
    };

    CandidateWindowCallback visit = [&](std::uint64_t level, const CandidateWindowEntry& p) {
        if (stop) return;
        if (level == order.size()) {
            evaluate_candidate(evaluation, candidate_structure.apply(slots), cache, p, label, save_memory);
            if (throttle.stop_requested()) stop = true;
            return;
        }
        const std::size_t a = order[static_cast<std::size_t>(level)];
        if (a >= n_recipes || a >= search_space.entries.size()) {
            visit(level + 1, p);
            return;
        }
        const std::uint64_t n = search_space.entries[a].jobsize_u64 == 0 ? 1 : search_space.entries[a].jobsize_u64;
        if (!proceed(a, 0, n, processed)) {
            stop = true;
            return;
        }
        SecondaryDecoder& decoder = decoders[static_cast<std::size_t>(level)];
        for (std::uint64_t i = 1;; ++i) {
            if (stop) return;
            decoder.decode(i, slots[a]);
            visit(level + 1, p);
            if (stop) return;
            processed += 1;
            if (!proceed(a, i, n, processed)) {
                stop = true;
                return;
            }
            if (i == std::numeric_limits<std::uint64_t>::max()) {
                stop = true;
                return;
            }
            if (i == n) break;
        }
    };

    for (const CandidateWindowEntry& p : window.candidates) {
        if (stop) break;
        if (primary < n_recipes) slots[primary] = p;
        label = ready.output_prefix + kCandidateLabelInfix + std::to_string(p.candidate_index);
        visit(0, p);
    }

    if (evaluation.local_count_total == 0) {
        evaluation.local_e_min = 0.0;
        evaluation.local_e_max = 0.0;
    }
    return evaluation;
}

}  // namespace tav
