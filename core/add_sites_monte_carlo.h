// Places additional sites of given kinds on a fractional mesh of a structure:
// each trial places every added site in a random order of mesh points under
// neighbour-distance and spacing rules, and the lowest-energy feasible trial
// wins.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "records.h"
#include "search_records.h"

namespace tav {

inline constexpr const char* kAddSitesCancelledMessage = "add-sites Monte Carlo cancelled";

// A value of dist_max above this means no upper bound.
inline constexpr double kUnboundedNeighborDistance = 10000.0;

struct NeighborKind {
    std::string kind;
    double doxidation = 0.0;  // given to the nearest qualifying site
    double dist_min = 0.0;    // inclusive
    double dist_max = 0.0;    // inclusive
};

struct AddedKind {
    std::string kind;
    std::int32_t n_added = 0;
    double oxidation = 0.0;
    std::vector<NeighborKind> neighbor_kinds;  // the first is the primary rule
};

struct AddSitesMonteCarloSpec {
    Vec3 add_meshes;
    double min_distance_between_added_sites = 0.0;
    std::int32_t n_monte_carlo = 0;
    std::int32_t monte_carlo_monitor_index = 0;
    std::vector<AddedKind> added_kinds;
};

struct AddSitesMonteCarloOptions {
    std::uint32_t random_seed = 0;
    std::int32_t rg_find_factor = 1;
    double chop_level = 8.0;
    // Asked about every 0.1 s of placing and scoring; true ends the run with
    // kAddSitesCancelledMessage, and whatever it throws passes through.
    CancelCheck cancel_check;
};

struct AddSitesMonteCarloResult {
    bool success = false;
    Structure best_structure;
    double best_energy = 0.0;
    std::int32_t accepted_trials = 0;
    std::int32_t attempted_trials = 0;
    std::vector<std::string> log;
};

struct OxidationModification {
    std::int32_t site_index = -1;
    double doxidation = 0.0;
    std::int32_t secondary_site_index = -1;
    double secondary_doxidation = 0.0;
};

// Per input site of the primary rule's kind: the nearest site of a kind named
// by a later rule with a non-zero charge change.
struct SecondaryNeighborMap {
    std::vector<std::int32_t> indices;
    std::vector<double> doxidations;
};

AddSitesMonteCarloResult run_add_sites_monte_carlo(const Structure& structure,
                                                   const AddSitesMonteCarloSpec& spec,
                                                   const AddSitesMonteCarloOptions& options);

// The energy of one feasible trial's structure.
using TrialEnergy = std::function<double(const Structure&)>;

// The trial loop with the scoring supplied by the caller; the function above
// scores with the full Ewald energy.
AddSitesMonteCarloResult run_add_sites_trials(const Structure& structure, const AddSitesMonteCarloSpec& spec,
                                              const AddSitesMonteCarloOptions& options,
                                              const TrialEnergy& energy);

// Throws std::runtime_error "AddMeshes values must be in (0, 1]" for a step
// outside (0, 1], and a runtime error when the mesh has more points than a
// 32-bit index can number.
std::vector<Vec3> build_add_mesh_points(const Vec3& add_meshes);

double min_image_distance(const Lattice& lattice, const Vec3& p, const Vec3& q);

SecondaryNeighborMap build_secondary_neighbor_map(const Structure& structure, const AddedKind& added_kind);

bool neighbor_rules_satisfied(const Structure& structure, const Site& candidate, const AddedKind& added_kind);

// One site index per rule, or an empty list when some rule has no qualifying site.
std::vector<std::int32_t> nearest_site_per_rule(const Structure& structure, const Site& candidate,
                                                const AddedKind& added_kind);

bool added_site_spacing_ok(const Structure& structure, const Site& candidate, double min_distance,
                           std::size_t n_input_sites);

std::vector<OxidationModification> build_oxidation_modifications(const std::vector<std::int32_t>& nearest,
                                                                 const AddedKind& added_kind,
                                                                 const SecondaryNeighborMap& secondary);

bool modifications_conflict(const std::vector<OxidationModification>& accumulated,
                            const std::vector<OxidationModification>& added, std::int32_t tolerance);

// An index drawn uniformly from 0..bound by rejection on the engine's raw
// 32-bit outputs, so that every platform draws the same index.
template <typename Engine>
std::uint32_t draw_mesh_index(std::uint32_t bound, Engine& engine) {
    constexpr std::uint64_t kMax = 0xFFFFFFFFull;
    const std::uint64_t range = static_cast<std::uint64_t>(bound) + 1;
    std::uint64_t x = static_cast<std::uint64_t>(engine()) & kMax;
    while (x / range >= kMax / range && kMax % range != bound) {
        x = static_cast<std::uint64_t>(engine()) & kMax;
    }
    return static_cast<std::uint32_t>(x % range);
}

template <typename Engine>
void shuffle_mesh_order(std::vector<std::uint32_t>& permutation, Engine& engine) {
    const std::size_t n = permutation.size();
    for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t j = draw_mesh_index(static_cast<std::uint32_t>(i), engine);
        if (j != i) std::swap(permutation[i], permutation[j]);
    }
}

}  // namespace tav
