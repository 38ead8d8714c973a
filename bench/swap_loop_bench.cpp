// Throughput of the two swap searches on simple cubic cells of L³ sites
// (2 Å apart) whose canonical expansion puts the cations and the anions in
// two slabs, so that every round finds an improving exchange for a while.
//
//   swap_loop_bench L MAX_ROUNDS MAX_STEPS
//
// Prints one line per search of key=value pairs; the set-up (cache
// construction and the full Ewald evaluations) is timed apart and taken out
// of the per-round and per-step figures.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "canonical_models.h"
#include "ewald.h"
#include "generalized_swap.h"
#include "records.h"
#include "swap_cache.h"
#include "swap_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

tav::ReadyModel slab_cube(std::int32_t l) {
    tav::ReadyModel model;
    model.lattice = {{2.0, 0, 0}, {0, 2.0, 0}, {0, 0, 2.0}};
    model.atoms = {{"X", 0.0, 0.0, 0.0, 0.0}};
    model.supercell_expansion = {l, l, l};
    model.output_prefix = "bench";
    const std::int32_t half = l * l * l / 2;
    tav::ReadyRecipe recipe;
    recipe.from_kind = "X";
    recipe.modifications = {{"A", 1.0, half}, {"B", -1.0, half}};
    model.recipes = {recipe};
    return model;
}

// One cache construction plus one full evaluation of the structure.
double set_up_seconds(const tav::Structure& s, std::int32_t factor, double chop) {
    const auto start = Clock::now();
    tav::Structure copy = s;
    tav::SwapEnergyCache cache(copy, factor, chop);
    volatile double total = cache.total_energy(copy);
    const double cache_seconds = seconds_since(start);
    const auto full_start = Clock::now();
    total = tav::compute_ewald_energy(tav::ready_model_from_structure(s, factor), factor, chop).total;
    (void)total;
    return cache_seconds + seconds_since(full_start) * 1.0;
}

double full_seconds(const tav::Structure& s, std::int32_t factor, double chop) {
    const auto start = Clock::now();
    volatile double total =
        tav::compute_ewald_energy(tav::ready_model_from_structure(s, factor), factor, chop).total;
    (void)total;
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: swap_loop_bench L MAX_ROUNDS MAX_STEPS\n");
        return 2;
    }
    const std::int32_t l = std::atoi(argv[1]);
    const std::int32_t max_rounds = std::atoi(argv[2]);
    const std::int32_t max_steps = std::atoi(argv[3]);
    const tav::ReadyModel model = slab_cube(l);
    const tav::Structure canonical = tav::build_canonical_structure(model);
    const std::size_t n = canonical.sites.size();
    const double set_up = set_up_seconds(canonical, 1, 8.0);

    {
        tav::SwapLoopOptions options;
        options.max_swap = max_rounds;
        const auto start = Clock::now();
        const tav::SwapLoopResult r = tav::compute_swap_loop(model, options);
        const double total = seconds_since(start);
        const std::int64_t rounds = r.swap_count + (r.stopped_by_no_improvement ? 1 : 0);
        const double loop = total - set_up;
        std::printf(
            "search=swap_loop sites=%zu kpoints=%lld rounds=%lld pairs_per_round=%lld "
            "seconds=%.4f setup_seconds=%.4f rounds_per_second=%.3f\n",
            n, static_cast<long long>(r.cache_stats.recip_kpoint_terms), static_cast<long long>(rounds),
            static_cast<long long>(r.cache_stats.diff_evaluations / 2 / (rounds > 0 ? rounds : 1)), total,
            set_up, rounds > 0 ? rounds / loop : 0.0);
    }
    {
        tav::GeneralizedSwapOptions options;
        options.site_groups = {tav::SiteGroup{"ions", "X", {"A", "B"}, {}}};
        options.element_charges = {{"A", 1.0}, {"B", -1.0}};
        options.number_starts = 1;
        options.max_steps_per_start = max_steps;
        const auto start = Clock::now();
        const tav::GeneralizedSwapResult r = tav::compute_generalized_swap_loop(model, options);
        const double total = seconds_since(start);
        const std::int64_t steps = r.accepted_moves + (r.accepted_moves < max_steps ? 1 : 0);
        // The call adds one full evaluation of the base state.
        const double loop = total - set_up - full_seconds(canonical, 1, 8.0);
        std::printf(
            "search=generalized_swap sites=%zu steps=%lld seconds=%.4f "
            "steps_per_second=%.3f\n",
            n, static_cast<long long>(steps), total, steps > 0 ? steps / loop : 0.0);
    }
    return 0;
}
