/*
 * Runs a greedy pairwise exchange search on the canonical supercell expansion of an already
 * checked model. Each round walks the recipe pools in order, searches each pool for an exchange of
 * two sites of different kinds that lowers the cached Ewald energy by more than rounding noise,
 * and can commit one exchange per pool. Each commit goes to the cache first, then to the
 * structure, while a per-site kind id stays in step. The loop stops at max_swap rounds or after a
 * round with no commit. A full Ewald sum then gives the final energy and is logged beside the
 * incremental total.
 */
#include "swap_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "canonical_models.h"
#include "ewald.h"
#include "interrupt_throttle.h"
#include "model_checks.h"
#include "number_text.h"

namespace tav {

namespace {

constexpr const char* kSwapCall = "compute_swap_loop";
constexpr const char* kSwapLinePrefix = "[SWAP] ";
constexpr const char* kOverrideText = "using caller-provided starting_sites override";
constexpr const char* kNoPoolsText = "canonical state has no swappable recipe pools; loop is a no-op";
constexpr const char* kMaxSwapText = "reached max_swap; stopping";
constexpr const char* kNoImprovementText = "no improving swap in this round; stopping";

std::string swap_line(const std::string& text) { return kSwapLinePrefix + text; }

void check_cancelled(const CancelCheck& cancel_check) {
    // Throws only when a check is set and it reports true; an unset check never stops the loop.
    if (cancel_check && cancel_check()) throw std::runtime_error(kSwapCancelledMessage);
}

// One small integer per distinct kind string, so that the pair scan compares
// integers; kept in step with the structure as exchanges are committed.
std::vector<std::uint32_t> kind_ids_of(const Structure& structure) {
    std::unordered_map<std::string, std::uint32_t> ids;
    std::vector<std::uint32_t> out;
    out.reserve(structure.sites.size());
    for (const Site& site : structure.sites) {
        // The id argument is read before emplace inserts anything, so a new kind gets the count of
        // kinds seen so far. For kinds O, Fe, O the ids are 0, 1, 0. A repeated kind keeps its
        // first id.
        const auto inserted = ids.emplace(site.kind, static_cast<std::uint32_t>(ids.size()));
        out.push_back(inserted.first->second);
    }
    return out;
}

std::string mode_line(const SwapLoopOptions& options, double total) {
    return swap_line("mode=" + std::to_string(options.mode) + " max_swap=" +
                     std::to_string(options.max_swap) + " initial_total_e=" + format_general(total));
}

std::string round_line(const CommittedSwap& swap) {
    return swap_line("round=" + std::to_string(swap.round) +
                     " recipe_index=" + std::to_string(static_cast<std::uint32_t>(swap.recipe_index)) +
                     " sites=(" + std::to_string(swap.site_a_supercell_index) + "," +
                     std::to_string(swap.site_b_supercell_index) + ") " + swap.kind_a_before + "<->" +
                     swap.kind_b_before + " denrg=" + format_general(swap.denrg) +
                     " e_after=" + format_general(swap.energy_after));
}

std::string verify_line(const SwapLoopOptions& options, double incremental, double full) {
    return swap_line("verify rg=" + std::to_string(options.rg_find_factor) + " chop=" +
                     format_general(options.chop_level) + " incremental=" + format_general(incremental) +
                     " full_ewald=" + format_general(full) + " drift=" + format_general(incremental - full));
}

std::string cache_line(const CacheStats& s) {
    return swap_line(std::string("cache diff_enabled=") + format_flag(s.diff_cache_enabled) +
                     " full_evaluations=" + std::to_string(s.full_evaluations) +
                     " diff_evaluations=" + std::to_string(s.diff_evaluations) +
                     " real_incremental_updates=" + std::to_string(s.real_incremental_updates) +
                     " point_incremental_updates=" + std::to_string(s.point_incremental_updates) +
                     " recip_incremental_updates=" + std::to_string(s.recip_incremental_updates) +
                     " real_cache_evals=" + std::to_string(s.real_cache_evaluations) +
                     " point_cache_evals=" + std::to_string(s.point_cache_evaluations) +
                     " recip_cache_evals=" + std::to_string(s.recip_cache_evaluations));
}

// An exchange between sites that the cell's symmetry makes equivalent has a
// true change of 0, but its computed change is rounding noise of either sign;
// accepting noise lets first improvement swap such a pair back and forth for
// ever. Measured on such exchanges of converged sums, the noise stays below
// one machine epsilon of |E|; changes within four count as none, while every
// larger change, however small, is a real difference of the sums.
constexpr double kNoiseEpsilons = 4.0;

double improvement_threshold(double total) {
    // For total = -1000 eV the threshold is about -4 × 2.22e-16 × 1000 ≈ -8.9e-13. For total = 0.2
    // the floor of 1 gives about -8.9e-16.
    return -kNoiseEpsilons * std::numeric_limits<double>::epsilon() * std::max(std::fabs(total), 1.0);
}

struct PoolChoice {
    bool found = false;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    double d = 0.0;
};

PoolChoice search_pool(const std::vector<std::uint64_t>& pool, const Structure& structure,
                       const std::vector<std::uint32_t>& kind_ids, SwapEnergyCache& cache,
                       const SwapLoopOptions& options, double threshold, InterruptThrottle& throttle) {
    PoolChoice choice;
    const std::size_t p = pool.size();
    // Both delta calls share this flag, so the structure's charges are compared with the cached
    // ones at most once per pool scan.
    bool scan_checked = false;  // the structure stays as it is during the scan
    for (std::size_t i = 0; i < p; ++i) {
        check_cancelled(options.cancel_check);
        const std::uint64_t a = pool[i];
        for (std::size_t j = i + 1; j < p; ++j) {
            const std::uint64_t b = pool[j];
            // Sites with the same kind string are never exchanged, so a pool holding a single kind
            // yields no choice.
            if (kind_ids[a] == kind_ids[b]) continue;
            const double point = cache.swap_point_delta(structure, a, b);
            const double real = cache.swap_real_delta(structure, a, b, scan_checked);
            const double recip = cache.swap_recip_delta(structure, a, b, scan_checked);
            // The terms are summed in a fixed order, so the same pair always gives the same bits.
            const double d = (point + real) + recip;
            // A scan of a large pool runs long between two of the checks above.
            if (throttle.stop_requested()) throw std::runtime_error(kSwapCancelledMessage);
            // The comparison is strict, so in best-improvement mode a tie keeps the pair found
            // first, with the lower i and then the lower j. First-improvement mode returns at the
            // first pair below the threshold.
            if (d < threshold && (!choice.found || d < choice.d)) {
                choice = PoolChoice{true, a, b, d};
                if (options.mode == kSwapModeFirstImprovement) return choice;
            }
        }
    }
    return choice;
}

// The loop itself, on a model and options already checked.
SwapLoopResult run_swap_rounds(const ReadyModel& model, const SwapLoopOptions& options) {
    CanonicalExpansion expansion = build_canonical_expansion(model);
    SwapLoopResult result;
    result.final_structure = std::move(expansion.structure);
    Structure& structure = result.final_structure;
    const std::vector<std::vector<std::uint64_t>>& pools = expansion.recipe_site_indices;

    // The override replaces only kind and oxidation, keeping every position. Its length must equal
    // the expansion's site count.
    if (!options.starting_sites.empty()) {
        if (options.starting_sites.size() != structure.sites.size()) {
            throw std::runtime_error(kSwapStartingSitesMessage);
        }
        for (std::size_t i = 0; i < structure.sites.size(); ++i) {
            structure.sites[i].kind = options.starting_sites[i].kind;
            structure.sites[i].oxidation = options.starting_sites[i].oxidation;
        }
        result.log.push_back(swap_line(kOverrideText));
    }

    // The cache build of a large cell is stoppable too.
    InterruptThrottle throttle(options.cancel_check);
    // The poll is handed to the cache build, so a stop request during construction throws the same
    // cancellation error as the scans do.
    const EwaldPoll poll = [&throttle] {
        if (throttle.stop_requested()) throw std::runtime_error(kSwapCancelledMessage);
    };
    SwapEnergyCache cache(structure, options.rg_find_factor, options.chop_level, poll);
    double energy = cache.total_energy(structure);
    result.initial_total_energy = energy;

    // Here the run returns early: verification stays empty, and the final energy is the cached
    // total rather than a full recomputation.
    if (structure.sites.empty() || model.recipes.empty()) {
        result.final_total_energy = energy;
        result.de_min_swap = 0.0;
        result.stopped_by_no_improvement = true;
        result.cache_stats = cache.stats();
        result.log.push_back(swap_line(kNoPoolsText));
        return result;
    }
    result.log.push_back(mode_line(options, energy));

    // Without a limit the round counter itself is the bound: it must not wrap.
    const std::int32_t round_limit =
        options.max_swap >= 1 ? options.max_swap : std::numeric_limits<std::int32_t>::max();
    std::vector<std::uint32_t> kind_ids = kind_ids_of(structure);
    while (true) {
        check_cancelled(options.cancel_check);
        if (result.swap_count >= round_limit) {
            result.stopped_by_max_swap = true;
            result.log.push_back(swap_line(kMaxSwapText));
            break;
        }
        bool committed = false;
        // A later pool is scanned against the structure and energy left by commits on earlier
        // pools in the same round.
        for (std::size_t r = 0; r < pools.size(); ++r) {
            const std::vector<std::uint64_t>& pool = pools[r];
            if (pool.size() < 2) continue;
            const PoolChoice choice = search_pool(pool, structure, kind_ids, cache, options,
                                                  improvement_threshold(energy), throttle);
            if (!choice.found) continue;

            // The cache must see the structure before the exchange, so this call comes before the
            // swaps below. Swapping the structure first would make the cache read the
            // post-exchange charges.
            cache.apply_swap(structure, choice.a, choice.b);
            Site& site_a = structure.sites[choice.a];
            Site& site_b = structure.sites[choice.b];
            CommittedSwap swap;
            swap.round = result.swap_count + 1;
            swap.recipe_index = static_cast<std::int32_t>(r);
            swap.site_a_supercell_index = choice.a;
            swap.site_b_supercell_index = choice.b;
            // The kinds are recorded before std::swap exchanges them.
            swap.kind_a_before = site_a.kind;
            swap.kind_b_before = site_b.kind;
            // The energy is carried forward by summing the deltas; any accumulated error shows up
            // as drift against the full sum at the end.
            swap.energy_after = energy + choice.d;
            swap.denrg = choice.d;
            std::swap(site_a.kind, site_b.kind);
            std::swap(site_a.oxidation, site_b.oxidation);
            // Swapping the ids keeps the same-kind skip of the next scan matched to the new
            // occupants.
            std::swap(kind_ids[choice.a], kind_ids[choice.b]);
            result.log.push_back(round_line(swap));
            energy = swap.energy_after;
            result.committed_swaps.push_back(std::move(swap));
            committed = true;
        }
        if (!committed) {
            result.stopped_by_no_improvement = true;
            result.log.push_back(swap_line(kNoImprovementText));
            break;
        }
        // This counts rounds, not exchanges: a round that commits in three pools still adds one.
        result.swap_count += 1;
    }

    // The check rebuilds a model from the final structure and runs the full sum with the same
    // rg_find_factor and chop_level as the cache.
    const double full = compute_ewald_energy(ready_model_from_structure(structure, options.rg_find_factor),
                                             options.rg_find_factor, options.chop_level)
                            .total;
    result.verification = verify_line(options, energy, full);
    result.log.push_back(result.verification);
    // The reported final energy and de_min_swap come from the full sum. The initial energy came
    // from the cache.
    result.final_total_energy = full;
    result.de_min_swap = full - result.initial_total_energy;
    result.cache_stats = cache.stats();
    result.log.push_back(cache_line(result.cache_stats));
    return result;
}

}  // namespace

SwapLoopResult compute_swap_loop(const ReadyModel& model, const SwapLoopOptions& options) {
    // Only modes 1 and 2 are accepted, and this is checked before any model check runs.
    if (options.mode != kSwapModeBestImprovement && options.mode != kSwapModeFirstImprovement) {
        throw std::runtime_error(kSwapModeMessage);
    }
    check_scorable_cell(model);
    check_recipe_counts(model);
    check_finite_charges("starting_sites", options.starting_sites);
    SwapLoopResult result = run_swap_rounds(model, options);
    // The finiteness checks run on the returned energies, after the whole search has finished.
    check_finite_energy(kSwapCall, kInitialEnergyQuantity, result.initial_total_energy);
    check_finite_energy(kSwapCall, "the final energy", result.final_total_energy);
    return result;
}

}  // namespace tav
