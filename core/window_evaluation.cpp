#include "window_evaluation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "candidates.h"

namespace tav {

namespace {

// The structure of the candidate model of a set of slots, kept between
// combinations. A combination writes only the charges of the recipes'
// picked sites, and of those only the sites whose label changed, and lists
// the sites whose charge changed; the kinds are written only into a
// structure that a result keeps. That structure equals, field for field,
// the structure of build_candidate_model for the same slots.
class CandidateStructure {
public:
    // picks[r]: the label indices of recipe r's slot; an empty list takes
    // the recipe's first candidate.
    using Picks = std::vector<const std::vector<std::int32_t>*>;

    CandidateStructure(const ReadyModel& ready, const SearchSpace& search_space) {
        structure_.title = ready.output_prefix;
        structure_.lattice = supercell_lattice(ready);
        structure_.fractional_coordinates = true;
        structure_.sites = expand_atoms_to_supercell(ready);
        const std::size_t n = structure_.sites.size();
        base_charges_.reserve(n);
        for (const Site& site : structure_.sites) {
            base_charges_.push_back(site.oxidation);
            if (std::isnan(site.oxidation)) lists_changes_ = false;
        }
        changed_.reserve(n);
        listed_.assign(n, 0);

        std::unordered_map<std::string, std::vector<std::uint64_t>> pools;
        for (const ReadyRecipe& recipe : ready.recipes) {
            if (!pools.emplace(recipe.from_kind, std::vector<std::uint64_t>{}).second) shared_pools_ = true;
        }
        for (std::size_t s = 0; s < n; ++s) {
            const auto found = pools.find(structure_.sites[s].kind);
            if (found != pools.end()) found->second.push_back(s);
        }
        recipes_.resize(ready.recipes.size());
        for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
            const ReadyRecipe& recipe = ready.recipes[r];
            RecipeSites& sites = recipes_[r];
            sites.pool = pools[recipe.from_kind];
            sites.last_labels.assign(sites.pool.size(), kNoLabel);
            if (r < search_space.entries.size())
                sites.fallback = &search_space.entries[r].first_candidate_indices;
            // Later modifications of the same kind overwrite earlier charges.
            std::vector<std::pair<std::string, double>> charges;
            auto set_charge = [&charges](const std::string& kind, double charge) {
                for (auto& entry : charges) {
                    if (entry.first == kind) {
                        entry.second = charge;
                        return;
                    }
                }
                charges.emplace_back(kind, charge);
            };
            set_charge(recipe.from_kind, recipe.oxidation);
            for (const RecipeModification& m : recipe.modifications) {
                if (is_effective_modification(m)) set_charge(m.to, m.oxidation);
            }
            sites.labels = build_decode_labels(recipe);
            for (const KindCount& label : sites.labels) {
                double charge = 0.0;
                for (const auto& entry : charges) {
                    if (entry.first == label.kind) charge = entry.second;
                }
                sites.label_charges.push_back(charge);
                if (std::isnan(charge)) lists_changes_ = false;
            }
        }
    }

    void apply(const Picks& picks) {
        for (const std::uint64_t s : changed_) listed_[s] = 0;
        changed_.clear();
        bool same_extent = true;
        for (std::size_t r = 0; r < recipes_.size(); ++r) {
            RecipeSites& sites = recipes_[r];
            sites.current = &labels_of(r, picks);
            if (std::min(sites.pool.size(), sites.current->size()) != sites.written) same_extent = false;
        }
        // With the same extents every site written last time is written
        // again; otherwise start from the plain expansion.
        if (!same_extent) {
            for (RecipeSites& sites : recipes_) {
                for (std::size_t j = 0; j < sites.written; ++j)
                    set_charge(sites.pool[j], base_charges_[sites.pool[j]]);
                std::fill(sites.last_labels.begin(), sites.last_labels.end(), kNoLabel);
            }
        }
        for (RecipeSites& sites : recipes_) {
            const std::vector<std::int32_t>& labels = *sites.current;
            const std::size_t picked = std::min(sites.pool.size(), labels.size());
            for (std::size_t j = 0; j < picked; ++j) {
                const std::int32_t label = labels[j];
                // A later recipe of the same kind may have overwritten the site.
                if (label == sites.last_labels[j] && !shared_pools_) continue;
                if (label < 0 || static_cast<std::size_t>(label) >= sites.label_charges.size()) {
                    // Not reached for a decoded candidate; throws the decoder's own message.
                    candidate_labels_from_indices(sites.labels, labels);
                }
                sites.last_labels[j] = label;
                set_charge(sites.pool[j], sites.label_charges[static_cast<std::size_t>(label)]);
            }
            sites.written = picked;
        }
        std::sort(changed_.begin(), changed_.end());
    }

    // The energy of the structure as applied last. The first scoring, and
    // any whose charges a NaN makes uncertain, lets the cache compare every
    // site: the cache does not yet hold this structure's charges.
    double score(SwapEnergyCache& cache) {
        const double energy = scored_ && lists_changes_ ? cache.total_energy_incremental(structure_, changed_)
                                                        : cache.total_energy_incremental(structure_);
        scored_ = true;
        return energy;
    }

    // The structure as applied last, kinds included, into storage that a
    // kept result reuses.
    void copy_to(Structure& out) const {
        out = structure_;
        for (const RecipeSites& sites : recipes_) {
            for (std::size_t j = 0; j < sites.written; ++j) {
                out.sites[sites.pool[j]].kind =
                    sites.labels[static_cast<std::size_t>((*sites.current)[j])].kind;
            }
        }
    }

private:
    static constexpr std::int32_t kNoLabel = -1;

    struct RecipeSites {
        std::vector<std::uint64_t> pool;
        std::vector<KindCount> labels;  // the decoder's labels
        std::vector<double> label_charges;
        const std::vector<std::int32_t>* fallback = nullptr;
        const std::vector<std::int32_t>* current = nullptr;
        std::vector<std::int32_t> last_labels;  // per pool position, as written last
        std::size_t written = 0;
    };

    // A change of charge, NaN included, lists the site.
    void set_charge(std::uint64_t s, double charge) {
        double& oxidation = structure_.sites[s].oxidation;
        if (!(oxidation == charge) && listed_[s] == 0) {
            listed_[s] = 1;
            changed_.push_back(s);
        }
        oxidation = charge;
    }

    const std::vector<std::int32_t>& labels_of(std::size_t r, const Picks& picks) const {
        if (r < picks.size() && picks[r] != nullptr && !picks[r]->empty()) return *picks[r];
        if (recipes_[r].fallback != nullptr) return *recipes_[r].fallback;
        return no_labels_;
    }

    Structure structure_;  // the kinds stay those of the plain expansion
    std::vector<double> base_charges_;
    std::vector<RecipeSites> recipes_;
    bool shared_pools_ = false;  // two recipes of the same kind write the same sites
    bool lists_changes_ = true;  // no NaN charge, so the list of changes is exact
    bool scored_ = false;
    std::vector<std::uint64_t> changed_;  // ascending after apply
    std::vector<char> listed_;
    const std::vector<std::int32_t> no_labels_;
};

// The decoding of one non-primary recipe, reused for all its candidates;
// the labels' kinds are looked up only for a structure that is kept.
struct SecondaryDecoder {
    explicit SecondaryDecoder(const ReadyRecipe& recipe) : decoding(recipe) {}

    void decode(std::uint64_t index, CandidateWindowEntry& slot) {
        slot.candidate_index = index;
        // As a fresh decode: positions that an out-of-range index leaves
        // untouched read as label 0.
        std::fill(slot.candidate_indices.begin(), slot.candidate_indices.end(), 0);
        unrank_candidate(decoding, static_cast<std::int64_t>(index), nullptr, slot.candidate_indices, used);
    }

    RecipeDecoding decoding;
    std::vector<std::int64_t> used;
};

// prefix + kCandidateLabelInfix + index, written into storage that a kept
// result reuses.
void write_candidate_label(std::string& out, const std::string& prefix, std::uint64_t index) {
    char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), index).ptr;
    out.assign(prefix);
    out.append(kCandidateLabelInfix);
    out.append(digits, end);
}

void evaluate_candidate(WindowEvaluation& evaluation, CandidateStructure& structure, SwapEnergyCache& cache,
                        const CandidateWindowEntry& primary, const std::string& prefix, bool save_memory) {
    const double energy = structure.score(cache);
    add_energy(evaluation.stats, energy);
    evaluation.local_count_total += 1;
    // Strict comparisons: on ties the earlier evaluation stays.
    auto keep = [&](Snapshot& snapshot, bool& present) {
        structure.copy_to(snapshot.structure);
        snapshot.energy = energy;
        write_candidate_label(snapshot.label, prefix, primary.candidate_index);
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
        structure.copy_to(entry.snapshot.structure);
        entry.snapshot.energy = energy;
        write_candidate_label(entry.snapshot.label, prefix, primary.candidate_index);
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
    CandidateStructure::Picks picks(n_recipes);
    for (std::size_t r = 0; r < n_recipes; ++r) picks[r] = &slots[r].candidate_indices;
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

    auto proceed = [&callback](std::size_t a, std::uint64_t i, std::uint64_t n, std::uint64_t done) {
        return !callback || callback(static_cast<std::int32_t>(a), i, n, done);
    };

    CandidateWindowCallback visit = [&](std::uint64_t level, const CandidateWindowEntry& p) {
        if (stop) return;
        if (level == order.size()) {
            candidate_structure.apply(picks);
            evaluate_candidate(evaluation, candidate_structure, cache, p, ready.output_prefix, save_memory);
            if (throttle.stop_requested()) stop = true;
            return;
        }
        const std::size_t a = order[static_cast<std::size_t>(level)];
        if (a >= n_recipes || a >= search_space.entries.size()) {
            visit(level + 1, p);
            return;
        }
        const std::uint64_t n =
            search_space.entries[a].jobsize_u64 == 0 ? 1 : search_space.entries[a].jobsize_u64;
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
        if (primary < n_recipes) picks[primary] = &p.candidate_indices;
        visit(0, p);
    }

    if (evaluation.local_count_total == 0) {
        evaluation.local_e_min = 0.0;
        evaluation.local_e_max = 0.0;
    }
    return evaluation;
}

}  // namespace tav
