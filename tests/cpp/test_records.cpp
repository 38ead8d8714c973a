/*
 * Tests for the record helpers: expanding a model's atoms into a supercell, counting its sites,
 * scaling its lattice, converting between Structure and ReadyModel, filling and merging
 * EnergyTable, the RuntimeConfig defaults and the interpreter version gate. Most supercell tests
 * start from a two-atom model in a unit cube, so that site order and fractional positions can be
 * worked out by hand. The site-count tests pin the 64-bit limit and its exact error message. Both
 * expand_atoms_to_supercell and supercell_site_count must refuse the same inputs.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "records.h"
#include "search_records.h"
#include "version_check.h"

namespace {

// Atom fields run kind, oxidation, x, y, z, so A sits at x=0.5 with charge +1 and B at (0, 0.5,
// 0.5) with charge -1.
tav::ReadyModel two_atom_model(std::array<std::int32_t, 3> expansion) {
    tav::ReadyModel model;
    model.lattice = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    model.atoms = {{"A", 1.0, 0.5, 0.0, 0.0}, {"B", -1.0, 0.0, 0.5, 0.5}};
    model.supercell_expansion = expansion;
    model.output_prefix = "pfx";
    return model;
}

TEST(SupercellExpansion, IdentityKeepsAtomsInOrder) {
    const auto model = two_atom_model({1, 1, 1});
    const auto sites = tav::expand_atoms_to_supercell(model);
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].kind, "A");
    EXPECT_EQ(sites[0].x, 0.5);
    EXPECT_EQ(sites[1].kind, "B");
    EXPECT_EQ(sites[1].z, 0.5);
    EXPECT_EQ(sites[1].oxidation, -1.0);
}

// Fractional x is divided by the factor along a: A at 0.5 lands at 0.25 in cell 0 and 0.75 in cell
// 1. Cells form the outer loop and atoms the inner one, so the kinds alternate A, B, A, B.
TEST(SupercellExpansion, AlongAInterleavesCellsAndAtoms) {
    const auto sites = tav::expand_atoms_to_supercell(two_atom_model({2, 1, 1}));
    ASSERT_EQ(sites.size(), 4u);
    EXPECT_EQ(sites[0].kind, "A");
    EXPECT_EQ(sites[0].x, 0.25);
    EXPECT_EQ(sites[1].kind, "B");
    EXPECT_EQ(sites[2].kind, "A");
    EXPECT_EQ(sites[2].x, 0.75);
    EXPECT_EQ(sites[3].kind, "B");
}

// A single atom at the origin with factors 1, 2, 3 gives y = j/2 and z = k/3. The c index k
// changes on every site and the b index j only every third site.
TEST(SupercellExpansion, LastCellIndexRunsFastest) {
    tav::ReadyModel model;
    model.atoms = {{"A", 0.0, 0.0, 0.0, 0.0}};
    model.supercell_expansion = {1, 2, 3};
    const auto sites = tav::expand_atoms_to_supercell(model);
    ASSERT_EQ(sites.size(), 6u);
    const double expected[6][2] = {{0, 0},   {0, 1.0 / 3},   {0, 2.0 / 3},
                                   {0.5, 0}, {0.5, 1.0 / 3}, {0.5, 2.0 / 3}};
    for (int s = 0; s < 6; ++s) {
        EXPECT_EQ(sites[s].y, expected[s][0]) << s;
        EXPECT_EQ(sites[s].z, expected[s][1]) << s;
    }
}

// Any factor at or below zero gives an empty list and a count of 0, even {-1, -1, 1}, whose
// product would be positive.
TEST(SupercellExpansion, ZeroOrNegativeFactorsExpandToNothing) {
    for (auto e : {std::array<std::int32_t, 3>{0, 1, 1}, {1, -2, 1}, {-1, -1, 1}}) {
        const auto model = two_atom_model(e);
        EXPECT_TRUE(tav::expand_atoms_to_supercell(model).empty());
        EXPECT_EQ(tav::supercell_site_count(model), 0u);
    }
}

// 2 x 2e6 x 2e6 x 1000 = 8e15, far past 32 bits, so each product must be formed in 64 bits.
TEST(SupercellExpansion, SiteCountIsFormedIn64Bits) {
    auto model = two_atom_model({2000000, 2000000, 1000});
    EXPECT_EQ(tav::supercell_site_count(model), 2ull * 2000000ull * 2000000ull * 1000ull);
}

TEST(SupercellExpansion, SiteCountBeyond64BitsIsRefused) {
    // 2 atoms x 2^31-1 x 2^31-1 x 2^2 is just under 2^65; 2^30 x 2^30 x 2^3 with
    // two atoms is exactly 2^64, which would wrap to an empty supercell.
    for (auto e : {std::array<std::int32_t, 3>{2147483647, 2147483647, 4}, {1 << 30, 1 << 30, 8}}) {
        const auto model = two_atom_model(e);
        try {
            tav::supercell_site_count(model);
            FAIL();
        } catch (const std::runtime_error& error) {
            // The message names the atom count and all three factors as they were given.
            EXPECT_EQ(std::string(error.what()), "Supercell site count exceeds 64 bits: 2 atoms x " +
                                                     std::to_string(e[0]) + " x " + std::to_string(e[1]) +
                                                     " x " + std::to_string(e[2]));
        }
        // The expansion refuses the same models as the count, instead of building from a wrapped
        // size.
        EXPECT_THROW(tav::expand_atoms_to_supercell(model), std::runtime_error);
    }
    // The largest count that fits: 2 x 2^31-1 x 2^31-1 x 2^1 < 2^64.
    EXPECT_EQ(tav::supercell_site_count(two_atom_model({2147483647, 2147483647, 2})),
              2ull * 2147483647ull * 2147483647ull * 2ull);
}

// Each row is scaled by its own factor: a.y = 2x2 = 4, b.z = 6x3 = 18, c.x = 7x4 = 28.
TEST(SupercellLattice, ScalesEachRow) {
    auto model = two_atom_model({2, 3, 4});
    model.lattice = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    const auto l = tav::supercell_lattice(model);
    EXPECT_EQ(l.a.y, 4.0);
    EXPECT_EQ(l.b.z, 18.0);
    EXPECT_EQ(l.c.x, 28.0);
}

// Site fields here run kind, x, y, z, oxidation. The model takes rg_find_factor from the argument,
// a chop_level of 8, no species counts and the title as its prefix. The way back marks the
// coordinates fractional and returns the site values unchanged.
TEST(StructureConversion, RoundTripKeepsSitesAndForcesFractional) {
    tav::Structure s;
    s.title = "t";
    s.lattice = {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}};
    s.sites = {{"Na", 0.1, 0.2, 0.3, 1.0}, {"Cl", 0.6, 0.7, 0.8, -1.0}};
    s.fractional_coordinates = false;
    const auto model = tav::ready_model_from_structure(s, 7);
    EXPECT_EQ(model.rg_find_factor, 7);
    EXPECT_EQ(model.chop_level, 8.0);
    EXPECT_TRUE(model.poscar_species_counts.empty());
    EXPECT_EQ(model.output_prefix, "t");
    const auto back = tav::structure_from_ready_model(model);
    EXPECT_TRUE(back.fractional_coordinates);
    EXPECT_EQ(back.title, "t");
    ASSERT_EQ(back.sites.size(), 2u);
    EXPECT_EQ(back.sites[1].kind, "Cl");
    EXPECT_EQ(back.sites[1].y, 0.7);
    EXPECT_EQ(back.sites[1].oxidation, -1.0);
}

// Adding 2, 1, 1 gives count 3, sum 4 and a sum of squares of 4+1+1 = 6. A source with count 0
// leaves the target unchanged despite its stray min of -5. Merging into an empty table copies the
// source, and adding -3 makes count 4, sum 1 and min -3.
TEST(EnergyTable, AddAndMerge) {
    tav::EnergyTable t;
    for (double e : {2.0, 1.0, 1.0}) tav::add_energy(t, e);
    EXPECT_EQ(t.count, 3u);
    EXPECT_EQ(t.sum_e, 4.0);
    EXPECT_EQ(t.sum_e2, 6.0);
    EXPECT_EQ(t.min_e, 1.0);
    EXPECT_EQ(t.max_e, 2.0);

    tav::EnergyTable empty_with_junk;
    empty_with_junk.min_e = -5.0;
    tav::EnergyTable merged = t;
    tav::merge_energy_table(merged, empty_with_junk);
    EXPECT_EQ(merged.min_e, 1.0);
    EXPECT_EQ(merged.count, 3u);

    tav::EnergyTable into_empty;
    tav::merge_energy_table(into_empty, t);
    EXPECT_EQ(into_empty.sum_e2, 6.0);
    EXPECT_EQ(into_empty.max_e, 2.0);

    tav::EnergyTable other;
    tav::add_energy(other, -3.0);
    tav::merge_energy_table(merged, other);
    EXPECT_EQ(merged.count, 4u);
    EXPECT_EQ(merged.min_e, -3.0);
    EXPECT_EQ(merged.sum_e, 1.0);
}

// NaN is counted and spreads into the sums, but it fails every comparison, so it never becomes the
// min or max.
TEST(EnergyTable, NanEntersSumsButNotExtremes) {
    tav::EnergyTable t;
    tav::add_energy(t, 1.0);
    tav::add_energy(t, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(t.min_e, 1.0);
    EXPECT_EQ(t.max_e, 1.0);
    EXPECT_EQ(t.count, 2u);
    EXPECT_TRUE(std::isnan(t.sum_e));
}

TEST(RuntimeConfig, DefaultIsOneProcessOfRankZero) {
    tav::RuntimeConfig c;
    EXPECT_FALSE(c.use_mpi);
    EXPECT_EQ(c.world_size, 1);
    EXPECT_EQ(c.rank, 0);
}

// A runtime version string and whether a module built for 3.13 must accept it.
struct VersionCase {
    const char* runtime;
    bool accepted;
};

class VersionGate : public ::testing::TestWithParam<VersionCase> {};

// The cases require the runtime string to begin with the compiled version and not go on with a
// digit. So "3.13+" and "3.13.5" pass, while "3.130", "3.1" and the empty string fail.
TEST_P(VersionGate, AcceptsOnlyTheCompiledMinorRelease) {
    const auto& c = GetParam();
    EXPECT_EQ(tav::python::interpreter_version_matches("3.13", c.runtime), c.accepted) << c.runtime;
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionGate,
                         ::testing::Values(VersionCase{"3.13.0 (main, Oct 2024)", true},
                                           VersionCase{"3.13.5", true}, VersionCase{"3.13", true},
                                           VersionCase{"3.13+", true}, VersionCase{"3.12.4", false},
                                           VersionCase{"3.130", false}, VersionCase{"3.1", false},
                                           VersionCase{"", false}, VersionCase{"4.13.0", false}));

// The runtime string, suffix included, is quoted whole in the message.
TEST(VersionGate, MessageNamesBothVersions) {
    EXPECT_EQ(tav::python::version_mismatch_message("3.13", "3.12.4 (x)"),
              "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
              "version is incompatible: 3.12.4 (x).");
}

}  // namespace
