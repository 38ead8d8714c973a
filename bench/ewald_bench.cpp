// Timing of the full Ewald energy and of the incremental cache on a
// structure read from a small text file:
//   title line; three lattice rows; then one "kind charge x y z" line per site
// (fractional coordinates).
//
//   ewald_bench energy FILE            full energy at the calibrated factor
//   ewald_bench swap FILE FACTOR       swap delta and committed swap against
//                                      a full evaluation, same structure
// Each prints one line of key=value pairs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ewald.h"
#include "records.h"
#include "swap_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

tav::Structure read_structure(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    tav::Structure s;
    std::getline(in, s.title);
    for (tav::Vec3* row : {&s.lattice.a, &s.lattice.b, &s.lattice.c}) {
        in >> row->x >> row->y >> row->z;
    }
    tav::Site site;
    while (in >> site.kind >> site.oxidation >> site.x >> site.y >> site.z) s.sites.push_back(site);
    if (s.sites.empty()) throw std::runtime_error("no sites in " + path);
    return s;
}

// Best of a few runs, each at least min_seconds long in total.
template <typename F>
double time_per_call(F&& f, double min_seconds, int rounds) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        long calls = 0;
        const auto start = Clock::now();
        double elapsed = 0.0;
        do {
            f();
            ++calls;
            elapsed = seconds_since(start);
        } while (elapsed < min_seconds);
        best = std::min(best, elapsed / static_cast<double>(calls));
    }
    return best;
}

int run_energy(const tav::Structure& s) {
    const tav::ReadyModel model = tav::ready_model_from_structure(s, 1);
    // The factor the guide would choose: the first whose total repeats.
    std::int32_t factor = 1;
    double previous = tav::compute_ewald_energy(model, 1, 8.0).total;
    for (std::int32_t f = 2; f <= 64; ++f) {
        const double total = tav::compute_ewald_energy(model, f, 8.0).total;
        if (total == previous) break;
        factor = f;
        previous = total;
    }
    tav::EwaldEnergy energy;
    const double seconds =
        time_per_call([&] { energy = tav::compute_ewald_energy(model, factor, 8.0); }, 0.5, 3);
    std::printf("n_sites=%zu factor=%d seconds=%.6e total=%.10f\n", s.sites.size(), factor, seconds,
                energy.total);
    return 0;
}

int run_swap(tav::Structure s, std::int32_t factor) {
    const std::size_t n = s.sites.size();
    const tav::ReadyModel model = tav::ready_model_from_structure(s, factor);
    double full_total = 0.0;
    const double full_seconds =
        time_per_call([&] { full_total = tav::compute_ewald_energy(model, factor, 8.0).total; }, 0.5, 3);

    auto start = Clock::now();
    tav::SwapEnergyCache cache(s, factor, 8.0);
    const double build_seconds = seconds_since(start);
    const double cache_total = cache.total_energy(s);

    // Pairs of sites with different charges, drawn once.
    std::mt19937 rng(1);
    std::uniform_int_distribution<std::size_t> pick(0, n - 1);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    while (pairs.size() < 4096) {
        const std::size_t a = pick(rng);
        const std::size_t b = pick(rng);
        if (s.sites[a].oxidation != s.sites[b].oxidation) pairs.emplace_back(a, b);
    }
    std::size_t next = 0;
    double sink = 0.0;
    const double delta_seconds = time_per_call(
        [&] {
            const auto [a, b] = pairs[next++ % pairs.size()];
            sink += (cache.swap_point_delta(s, a, b) + cache.swap_real_delta(s, a, b)) +
                    cache.swap_recip_delta(s, a, b);
        },
        0.5, 3);
    const double commit_seconds = time_per_call(
        [&] {
            const auto [a, b] = pairs[next++ % pairs.size()];
            cache.apply_swap(s, a, b);
            std::swap(s.sites[a].kind, s.sites[b].kind);
            std::swap(s.sites[a].oxidation, s.sites[b].oxidation);
        },
        0.5, 3);
    // The committed state still agrees with a full evaluation.
    const double drift =
        cache.total_energy(s) -
        tav::compute_ewald_energy(tav::ready_model_from_structure(s, factor), factor, 8.0).total;
    std::printf(
        "n_sites=%zu factor=%d full_seconds=%.6e build_seconds=%.6e delta_seconds=%.6e "
        "commit_seconds=%.6e full_over_delta=%.1f full_over_commit=%.1f "
        "cache_minus_full=%.3e drift_after_commits=%.3e kpoints=%lld sink=%.3e\n",
        n, factor, full_seconds, build_seconds, delta_seconds, commit_seconds, full_seconds / delta_seconds,
        full_seconds / commit_seconds, cache_total - full_total, drift,
        static_cast<long long>(cache.stats().recip_kpoint_terms), sink);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "energy" && argc == 3) return run_energy(read_structure(argv[2]));
        if (mode == "swap" && argc == 4) return run_swap(read_structure(argv[2]), std::atoi(argv[3]));
        std::cerr << "usage: ewald_bench energy FILE | ewald_bench swap FILE FACTOR\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "ewald_bench: " << e.what() << "\n";
        return 1;
    }
}
