// The add-sites Monte Carlo scored by the full Ewald energy.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "add_sites_monte_carlo.h"
#include "ewald.h"

namespace {

// With lattice edges in angstrom, this constant puts energies in eV, with charges in units of e.
constexpr double kCoulomb = 14.39964547058623;  // eV A per squared elementary charge
// These Madelung constants are referred to the nearest cation-anion distance r, so one unit-charge
// ion pair has energy -M * kCoulomb / r.
constexpr double kMadelungRockSalt = 1.747564594633;
constexpr double kMadelungCesiumChloride = 1.762674773070;
// Wide enough that every real-space image within the cut-off is visited in
// these small cells.
constexpr std::int32_t kConvergedFactor = 6;

// Builds an added Na kind of oxidation +1 whose sites are tied to a Cl neighbour at a distance
// between dist_min and dist_max; the tests use this window to single out chosen mesh points.
tav::AddedKind sodium(std::int32_t n_added, double dist_min, double dist_max) {
    tav::AddedKind na;
    na.kind = "Na";
    na.n_added = n_added;
    na.oxidation = 1.0;
    na.neighbor_kinds = {{"Cl", 0.0, dist_min, dist_max}};
    return na;
}

tav::Structure cubic_host(double edge, std::vector<tav::Site> sites) {
    tav::Structure s;
    s.title = "host";
    s.lattice = {{edge, 0, 0}, {0, edge, 0}, {0, 0, edge}};
    s.sites = std::move(sites);
    return s;
}

TEST(AddSitesMonteCarloEnergy, FillsRockSaltOctahedralSites) {
    // Cl on the fcc sites of a conventional cell; of the 2 x 2 x 2 mesh, only
    // the four octahedral points have Cl at a/2, so every trial builds rock salt.
    const double a = 5.64;
    const tav::Structure host = cubic_host(
        a, {{"Cl", 0, 0, 0, -1}, {"Cl", 0.5, 0.5, 0, -1}, {"Cl", 0.5, 0, 0.5, -1}, {"Cl", 0, 0.5, 0.5, -1}});
    tav::AddSitesMonteCarloSpec spec;
    spec.add_meshes = {0.5, 0.5, 0.5};
    // The four octahedral points lie a/sqrt(2), about 3.99 A, from each other, well above this 1.0
    // A minimum, so spacing never rejects the filling.
    spec.min_distance_between_added_sites = 1.0;
    spec.n_monte_carlo = 4;
    // The window of 2.81 to 2.83 A keeps only the mesh points with a Cl at a/2 = 2.82 A.
    spec.added_kinds = {sodium(4, a / 2 - 0.01, a / 2 + 0.01)};
    tav::AddSitesMonteCarloOptions options;
    options.random_seed = 17;
    options.rg_find_factor = kConvergedFactor;
    const auto r = tav::run_add_sites_monte_carlo(host, spec, options);
    ASSERT_TRUE(r.success);
    // All four trials are expected to be accepted, since each builds the same rock-salt filling.
    EXPECT_EQ(r.accepted_trials, 4);
    ASSERT_EQ(r.best_structure.sites.size(), 8u);
    // Four formula units at 2.82 A give -4 * 1.7476 * 14.39965 / 2.82, about -35.69 eV.
    const double expected = -4.0 * kMadelungRockSalt * kCoulomb / (a / 2);
    EXPECT_NEAR(r.best_energy, expected, 1e-6);
}

TEST(AddSitesMonteCarloEnergy, CesiumChlorideCorner) {
    // One Cl at the body centre; the rule admits only the cell corner.
    const double a = 4.0;
    const tav::Structure host = cubic_host(a, {{"Cl", 0.5, 0.5, 0.5, -1}});
    tav::AddSitesMonteCarloSpec spec;
    spec.add_meshes = {0.5, 0.5, 0.5};
    spec.n_monte_carlo = 2;
    // The corner lies a*sqrt(3)/2 = 3.464 A from the body centre, inside 3.4 to 3.5 A; edge
    // midpoints at 2.83 A and face centres at 2.0 A are excluded.
    spec.added_kinds = {sodium(1, 3.4, 3.5)};
    tav::AddSitesMonteCarloOptions options;
    options.rg_find_factor = kConvergedFactor;
    const auto r = tav::run_add_sites_monte_carlo(host, spec, options);
    ASSERT_TRUE(r.success);
    const double nearest = a * std::sqrt(3.0) / 2;
    // -1.7627 * 14.39965 / 3.464 gives about -7.33 eV for the single ion pair.
    EXPECT_NEAR(r.best_energy, -kMadelungCesiumChloride * kCoulomb / nearest, 1e-6);
}

TEST(AddSitesMonteCarloEnergy, BestEnergyIsTheEwaldEnergyOfTheBestStructure) {
    std::vector<tav::Site> sites;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            for (int k = 0; k < 2; ++k) {
                // In the 8 A cell the Cl sit at 2 and 6 A along each axis, 4 A apart; the 0.125
                // mesh offers 8 x 8 x 8 = 512 points.
                sites.push_back({"Cl", 0.5 * i + 0.25, 0.5 * j + 0.25, 0.5 * k + 0.25, -1.0});
            }
        }
    }
    const tav::Structure host = cubic_host(8.0, sites);
    tav::AddSitesMonteCarloSpec spec;
    spec.add_meshes = {0.125, 0.125, 0.125};
    spec.min_distance_between_added_sites = 2.5;
    spec.n_monte_carlo = 12;
    spec.monte_carlo_monitor_index = 4;
    spec.added_kinds = {sodium(6, 2.0, 3.2)};
    tav::AddSitesMonteCarloOptions options;
    options.random_seed = 2024;
    options.rg_find_factor = 2;
    options.chop_level = 10.0;
    const auto first = tav::run_add_sites_monte_carlo(host, spec, options);
    // A second run with the same seed and inputs must reproduce the energy, the log and every
    // coordinate exactly.
    const auto again = tav::run_add_sites_monte_carlo(host, spec, options);
    ASSERT_TRUE(first.success);
    // The same 2 and 10.0 are given here as rg_find_factor and chop_level in the options, and
    // EXPECT_EQ requires the reported best energy to equal a fresh Ewald evaluation of the
    // returned structure bit for bit.
    const tav::ReadyModel model = tav::ready_model_from_structure(first.best_structure, 2);
    EXPECT_EQ(first.best_energy, tav::compute_ewald_energy(model, 2, 10.0).total);
    EXPECT_EQ(again.best_energy, first.best_energy);
    EXPECT_EQ(again.log, first.log);
    ASSERT_EQ(again.best_structure.sites.size(), first.best_structure.sites.size());
    for (std::size_t i = 0; i < first.best_structure.sites.size(); ++i) {
        EXPECT_EQ(again.best_structure.sites[i].x, first.best_structure.sites[i].x);
        EXPECT_EQ(again.best_structure.sites[i].y, first.best_structure.sites[i].y);
        EXPECT_EQ(again.best_structure.sites[i].z, first.best_structure.sites[i].z);
    }
}

}  // namespace
