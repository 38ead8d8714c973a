/*
 * Tests the Ewald lattice-sum energy of periodic point-charge models. It checks physical results
 * (Madelung constants, a charged cell, coinciding sites, the chop level, left-handed cells) and
 * shows that raising the range factor past the converged value changes no bit. It also checks the
 * energy record's fields and the degenerate cells. Finally it compares the narrowed image-cell and
 * reciprocal-vector searches against literal brute-force transcriptions, which must accept the
 * same items in the same order. Crystal builders, converged_factor and kCoulomb come from
 * ewald_fixtures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ewald.h"
#include "ewald_fixtures.h"
#include "records.h"

namespace {

using namespace ewald_fixtures;

// ---------------------------------------------------------------------------
// Physics: Madelung constants of simple ionic crystals, per formula unit,
// referred to the nearest-neighbour distance r0: E = -M·k·|z+·z-|·units / r0.

struct MadelungCase {
    // Used only for printing and for naming the instantiated tests.
    const char* name;
    // Builds the model from the lattice constant a.
    tav::ReadyModel (*build)(double);
    // Nearest-neighbour distance as a fraction of a: rock salt 0.5 gives r0 = 2.15 Å at a = 4.3.
    double r0_over_a;
    // |z+·z-|, the product of the ion charge magnitudes.
    double charge_product;
    int formula_units;  // per conventional cell
    // Reference constant, compared as a ratio so the tolerance is relative.
    double madelung;
    // Supercell repeats; the energy is divided by their product, so an expanded cell must give the
    // same constant.
    std::array<std::int32_t, 3> expansion;
};

// Without this gtest would print the struct's raw bytes on failure; the name identifies the case.
void PrintTo(const MadelungCase& c, std::ostream* os) { *os << c.name; }

class Madelung : public ::testing::TestWithParam<MadelungCase> {};

TEST_P(Madelung, ConvergedEnergyGivesTheMadelungConstant) {
    const MadelungCase& c = GetParam();
    const double a = 4.3;
    tav::ReadyModel model = c.build(a);
    model.supercell_expansion = c.expansion;
    // The fixture's converged factor must be positive before any energy is trusted; the assert
    // stops the test otherwise.
    const std::int32_t factor = converged_factor(model);
    ASSERT_GT(factor, 0);
    const tav::EwaldEnergy e = tav::compute_ewald_energy(model, factor, 8.0);
    const double cells = static_cast<double>(c.expansion[0]) * c.expansion[1] * c.expansion[2];
    const double r0 = c.r0_over_a * a;
    // Inverts E = -M·k·|z+z-|·units·cells / r0; for rock_salt_221, units 4 and cells 2·2·1 = 4, so
    // M = -E·2.15 / (k·16).
    const double madelung = -e.total * r0 / (kCoulomb * c.charge_product * c.formula_units * cells);
    EXPECT_NEAR(madelung / c.madelung, 1.0, 1e-6) << madelung;
}

// The expanded cases reuse each crystal's constant, checking that the energy scales with the
// number of cells.
INSTANTIATE_TEST_SUITE_P(
    IonicCrystals, Madelung,
    ::testing::Values(
        MadelungCase{"rock_salt", rock_salt, 0.5, 1.0, 4, 1.747565, {1, 1, 1}},
        MadelungCase{"rock_salt_221", rock_salt, 0.5, 1.0, 4, 1.747565, {2, 2, 1}},
        MadelungCase{"caesium_chloride", caesium_chloride, std::sqrt(3.0) / 2, 1.0, 1, 1.762675, {1, 1, 1}},
        MadelungCase{
            "caesium_chloride_123", caesium_chloride, std::sqrt(3.0) / 2, 1.0, 1, 1.762675, {1, 2, 3}},
        MadelungCase{"zinc_blende", zinc_blende, std::sqrt(3.0) / 4, 1.0, 4, 1.638055, {1, 1, 1}},
        // Ca2+ with F-: charge product 2.
        MadelungCase{"fluorite", fluorite, std::sqrt(3.0) / 4, 2.0, 4, 2.519393, {1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// A lone charge in a cubic cell: without a background term the sum exceeds
// the neutralised lattice energy -2.837297·k/(2a) by pi·k·Q²/(2V·alpha²).
TEST(EwaldPhysics, ChargedCellGetsNoBackgroundTerm) {
    const double a = 3.7;
    tav::ReadyModel model;
    model.lattice = cubic(a);
    model.atoms = {{"X", 1.0, 0.3, 0.6, 0.1}};
    const std::int32_t factor = converged_factor(model);
    ASSERT_GT(factor, 0);
    const tav::EwaldEnergy e = tav::compute_ewald_energy(model, factor, 8.0);
    const double volume = a * a * a;
    // Alpha for one site in this volume at chop level 8, the same inputs the energy call used.
    const double alpha2 = tav::ewald_parameters(1, volume, 8.0).alpha2;
    // Removes the background correction with Q = 1, so the result compares with the neutral
    // lattice value.
    const double neutralised = e.total - tav::kPi * kCoulomb / (2.0 * volume * alpha2);
    EXPECT_NEAR(neutralised / (-2.837297 * kCoulomb / (2.0 * a)), 1.0, 1e-6);
}

// Two charges on one point: the pair is left out of the real part, which
// leaves the merged charge's energy plus the limit k·q1·q2·erf(alpha·d)/d
// -> 2·alpha·k·q1·q2/sqrt(pi) of the missing pair.
TEST(EwaldPhysics, CoincidingSitesLeaveOutTheirPair) {
    tav::ReadyModel merged = rock_salt(4.3);
    // Neutral either way, so that the split's other alpha changes nothing else.
    merged.atoms[0].oxidation = 0.5;
    merged.atoms[4].oxidation = -0.5;
    tav::ReadyModel split = rock_salt(4.3);
    split.atoms[4].oxidation = -0.5;
    // Split keeps site 0's own charge and adds a -0.5 charge at exactly the same fractional
    // position, giving nine sites.
    split.atoms.push_back(tav::ReadyAtom{"X", -0.5, split.atoms[0].x, split.atoms[0].y, split.atoms[0].z});
    const tav::EwaldEnergy e_split = tav::compute_ewald_energy(split, converged_factor(split), 8.0);
    const tav::EwaldEnergy e_merged = tav::compute_ewald_energy(merged, converged_factor(merged), 8.0);
    // A zero distance must not turn the sum into inf or NaN.
    ASSERT_TRUE(std::isfinite(e_split.total));
    // Nine sites, matching the split model, whose alpha sets the limit of the missing pair.
    const double alpha = tav::ewald_parameters(9, std::pow(4.3, 3.0), 8.0).alpha;
    const double missing_pair = 2.0 * alpha * kCoulomb * 1.0 * -0.5 / std::sqrt(tav::kPi);
    // Relative tolerance 1e-7 of the merged total.
    EXPECT_NEAR(e_split.total, e_merged.total + missing_pair, 1e-7 * std::fabs(e_merged.total));
}

// With chop level 0 the threshold is 1 Å: the one pair at 0.8 Å drops out of
// the real part (its two ordered terms, k·q1·q2·erfc(alpha·d)/d in all); the
// reciprocal vectors of a 3 Å cell are all longer than 1 Å⁻¹.
TEST(EwaldPhysics, ChopLevelZeroDropsPairsCloserThanOneAngstrom) {
    const double a = 3.0;
    const double d = 0.8;
    tav::ReadyModel model;
    model.lattice = cubic(a);
    // B sits d / a along the first axis from A, so the pair distance is exactly 0.8 Å in this
    // cubic cell.
    model.atoms = {{"A", 1.0, 0.1, 0.2, 0.3}, {"B", -1.0, 0.1 + d / a, 0.2, 0.3}};
    // A fixed factor, so both calls search the same index ranges.
    const std::int32_t factor = 4;
    const tav::EwaldEnergy usual = tav::compute_ewald_energy(model, factor, 8.0);
    const tav::EwaldEnergy chopped = tav::compute_ewald_energy(model, factor, 0.0);
    // Two sites and chop level 0, the inputs of the chopped call.
    const double alpha = tav::ewald_parameters(2, a * a * a, 0.0).alpha;
    const double pair = kCoulomb * (1.0 * -1.0) * std::erfc(alpha * d) / d;
    EXPECT_NEAR(usual.real - chopped.real, pair, 1e-10);
    // Exact equality: the chop level must leave the reciprocal and point terms bit for bit
    // unchanged.
    EXPECT_EQ(usual.recip, chopped.recip);
    EXPECT_EQ(usual.point, chopped.point);
}

// Swapping the a and b rows together with the x and y fractions keeps every Cartesian position.
// Swapping the expansion keeps the same supercell.
tav::ReadyModel mirrored(const tav::ReadyModel& model) {
    // Rows b, a, c describe the same crystal with a negative triple product.
    tav::ReadyModel out = model;
    std::swap(out.lattice.a, out.lattice.b);
    for (tav::ReadyAtom& atom : out.atoms) std::swap(atom.x, atom.y);
    std::swap(out.supercell_expansion[0], out.supercell_expansion[1]);
    return out;
}

TEST(EwaldPhysics, LeftHandedCellEqualsItsRightHandedTwin) {
    for (tav::ReadyModel model : {triclinic_mix(), rock_salt(4.3)}) {
        model.supercell_expansion = {2, 1, 1};
        const tav::ReadyModel left = mirrored(model);
        // Confirms the mirrored cell really has a negative signed volume.
        ASSERT_LT(tav::build_ewald_cell(left).volume, 0.0);
        // Factor 1 and a larger factor 3, so both narrow and wide searches see the flipped
        // handedness.
        for (std::int32_t factor : {1, 3}) {
            const tav::EwaldEnergy r = tav::compute_ewald_energy(model, factor, 8.0);
            const tav::EwaldEnergy l = tav::compute_ewald_energy(left, factor, 8.0);
            // The reciprocal term must stay non-negative even though the volume sign flipped.
            EXPECT_GE(l.recip, 0.0);
            // Agreement to a relative 1e-11, far tighter than convergence, so only rounding may
            // differ.
            EXPECT_NEAR(l.recip, r.recip, 1e-11 * std::fabs(r.recip));
            EXPECT_NEAR(l.real, r.real, 1e-11 * std::fabs(r.real));
            EXPECT_NEAR(l.total, r.total, 1e-11 * std::fabs(r.total));
        }
    }
}

// ---------------------------------------------------------------------------
// The range factor only widens the searched index ranges.

class FactorRepeat : public ::testing::TestWithParam<tav::ReadyModel (*)()> {};

// The smallest converged factor fixes the energy, and every larger factor, up to INT32_MAX, must
// reproduce real, recip and total bit for bit.
TEST_P(FactorRepeat, TotalRepeatsBitForBitOnceNothingIsAdded) {
    const tav::ReadyModel model = GetParam()();
    const std::int32_t factor = converged_factor(model);
    ASSERT_GT(factor, 0);
    const tav::EwaldEnergy settled = tav::compute_ewald_energy(model, factor, 8.0);
    // Only a factor above 1 has a smaller one to compare; a differing total shows the returned
    // factor is the first that settles.
    if (factor > 1) {
        EXPECT_NE(tav::compute_ewald_energy(model, factor - 1, 8.0).total, settled.total);
    }
    // The largest factor would overflow a 32-bit index bound, and without
    // narrowing the search to the cut-off spheres it would never finish.
    for (std::int32_t larger :
         {factor + 1, factor + 2, factor + 9, 1000000, std::numeric_limits<std::int32_t>::max()}) {
        const tav::EwaldEnergy e = tav::compute_ewald_energy(model, larger, 8.0);
        EXPECT_EQ(e.total, settled.total) << larger;
        EXPECT_EQ(e.real, settled.real) << larger;
        EXPECT_EQ(e.recip, settled.recip) << larger;
        // The record echoes the requested factor, not the settled one.
        EXPECT_EQ(e.rg_find_factor, larger);
    }
}

// Cubic, expanded, single-site and triclinic cells, each given as a builder function.
INSTANTIATE_TEST_SUITE_P(Cells, FactorRepeat,
                         ::testing::Values(
                             +[] { return rock_salt(5.0); },
                             +[] {
                                 tav::ReadyModel m = caesium_chloride(3.2);
                                 m.supercell_expansion = {1, 2, 2};
                                 return m;
                             },
                             // One site: the reciprocal bound is twice the factor.
                             +[] {
                                 tav::ReadyModel m;
                                 m.lattice = cubic(2.5);
                                 m.atoms = {{"X", 1.0, 0, 0, 0}};
                                 return m;
                             },
                             triclinic_mix));

TEST(EwaldEnergyRecord, CarriesFactorSiteCountAndTermSum) {
    tav::ReadyModel model = triclinic_mix();
    model.supercell_expansion = {1, 3, 2};
    // 1·3·2 = 6 cells of triclinic_mix and 36 sites, so 6 sites per cell.
    const tav::EwaldEnergy e = tav::compute_ewald_energy(model, 2, 8.0);
    EXPECT_EQ(e.rg_find_factor, 2);
    EXPECT_EQ(e.n_sites, 36u);
    // Exact equality with this grouping fixes the order in which the total is summed.
    EXPECT_EQ(e.total, (e.point + e.real) + e.recip);
    EXPECT_LT(e.point, 0.0);
    EXPECT_GE(e.recip, 0.0);
}

// Factor 1 gives index bound 1 when the body diagonal exceeds r_cut: only the
// home cell, so the real part is the plain screened sum over home pairs.
TEST(EwaldEnergyRecord, FactorOneWithLongDiagonalUsesOnlyTheHomeCell) {
    tav::ReadyModel model = rock_salt(4.3);
    model.supercell_expansion = {3, 3, 3};
    // Builds the 3×3×3 supercell as the home cell, 12.9 Å per edge at a = 4.3.
    const tav::EwaldCell home = tav::build_ewald_cell(model);
    const tav::EwaldParameters p = tav::ewald_parameters(home.sites.size(), home.volume, 8.0);
    // Precondition of the test: factor 1 gives bound 1 here, so only the home cell is searched.
    ASSERT_EQ(tav::image_index_bound(home.lattice, p.r_cut, 1), 1);
    EXPECT_EQ(tav::collect_image_cells(home, p.r_cut, 1).size(), 1u);
    double real = 0.0;
    for (const auto& si : home.sites) {
        for (const auto& sj : home.sites) {
            const double dx = sj.cartesian.x - si.cartesian.x;
            const double dy = sj.cartesian.y - si.cartesian.y;
            const double dz = sj.cartesian.z - si.cartesian.z;
            const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
            // d > tiny drops each site's pair with itself, and d < r_cut applies the real-space
            // cut-off.
            if (d > p.tiny && d < p.r_cut) real += std::erfc(p.alpha * d) * sj.charge * si.charge / d;
        }
    }
    // Ordered pairs count each unordered pair twice, hence the half factor.
    EXPECT_NEAR(tav::compute_ewald_energy(model, 1, 8.0).real, real * tav::kHalfCoulombFactor, 1e-9);
}

TEST(EwaldEnergyRecord, NoSitesGiveZeroEveryTerm) {
    tav::ReadyModel model;
    model.lattice = cubic(3.0);
    // Includes INT32_MAX: with no sites every term must be exactly zero, whatever the searched
    // range.
    for (std::int32_t factor : {1, 5, std::numeric_limits<std::int32_t>::max()}) {
        const tav::EwaldEnergy e = tav::compute_ewald_energy(model, factor, 8.0);
        EXPECT_EQ(e.n_sites, 0u);
        EXPECT_EQ(e.total, 0.0);
        EXPECT_EQ(e.real, 0.0);
        EXPECT_EQ(e.point, 0.0);
        EXPECT_EQ(e.recip, 0.0);
    }
}

// A flat cell is not rejected; its energy is simply not finite, and the
// non-finite ratios in the index bounds visit nothing.
TEST(EwaldEnergyRecord, ZeroVolumeGivesNonFiniteEnergyWithoutHanging) {
    tav::ReadyModel model = rock_salt(4.0);
    // A zero third row makes the volume zero.
    model.lattice.c = {0.0, 0.0, 0.0};
    for (std::int32_t factor : {1, 2, std::numeric_limits<std::int32_t>::max()}) {
        EXPECT_FALSE(std::isfinite(tav::compute_ewald_energy(model, factor, 8.0).total));
    }
}

// ---------------------------------------------------------------------------
// The narrowed searches against a literal transcription of the search rules:
// octants in order, indices 0, ±1, ... below the plain bound, repeated triples
// found by a linear search of the accepted ones.

std::vector<tav::ImageShift> literal_image_shifts(const tav::EwaldCell& home, double r_cut, std::int64_t n) {
    // The eight octants in a fixed order; the order of acceptance is what the narrowed search must
    // reproduce.
    const int signs[8][3] = {{1, 1, 1},  {1, 1, -1},  {1, -1, 1},  {1, -1, -1},
                             {-1, 1, 1}, {-1, 1, -1}, {-1, -1, 1}, {-1, -1, -1}};
    // Seeded with the origin so the home cell is never accepted as a shift; it is erased before
    // returning.
    std::vector<tav::ImageShift> used{{0, 0, 0}};
    for (const auto& s : signs) {
        // Each index starts at 0 and steps by the octant's sign, so the zero planes appear in
        // several octants and repeats are expected.
        for (std::int64_t da = 0; std::abs(da) < n; da += s[0]) {
            for (std::int64_t db = 0; std::abs(db) < n; db += s[1]) {
                for (std::int64_t dc = 0; std::abs(dc) < n; dc += s[2]) {
                    bool seen = false;
                    // Linear scan of every accepted triple; a repeat is skipped, keeping its first
                    // position.
                    for (const auto& u : used) {
                        seen = seen || (u.da == da && u.db == db && u.dc == dc);
                    }
                    if (seen) continue;
                    const tav::Vec3 shift = tav::cartesian_position(
                        home.lattice,
                        {static_cast<double>(da), static_cast<double>(db), static_cast<double>(dc)});
                    // Smallest distance between any corner of the home cell and any corner of the
                    // shifted cell.
                    double d_min = 1e10;
                    for (const auto& p : home.corners) {
                        for (const auto& q : home.corners) {
                            const double dx = q.x - (p.x + shift.x);
                            const double dy = q.y - (p.y + shift.y);
                            const double dz = q.z - (p.z + shift.z);
                            d_min = std::min(d_min, std::sqrt(dx * dx + dy * dy + dz * dz));
                        }
                    }
                    // A shift counts when some corner pair lies within r_cut.
                    if (d_min < r_cut) used.push_back({da, db, dc});
                }
            }
        }
    }
    used.erase(used.begin());
    return used;
}

std::vector<tav::ReciprocalVector> literal_vectors(const std::array<tav::Vec3, 3>& b, double g_cut,
                                                   double tiny, std::int64_t n) {
    std::vector<tav::ReciprocalVector> out;
    for (std::int64_t j = -n; j <= n; ++j) {
        for (std::int64_t k = -n; k <= n; ++k) {
            for (std::int64_t l = -n; l <= n; ++l) {
                // The grouping of the sums matches what the exact comparisons of the results
                // require.
                const double x = (j * b[0].x + k * b[1].x) + l * b[2].x;
                const double y = (j * b[0].y + k * b[1].y) + l * b[2].y;
                const double z = (j * b[0].z + k * b[1].z) + l * b[2].z;
                const double g = std::sqrt(x * x + y * y + z * z);
                // g > tiny drops the zero vector; g2 is stored as g·g.
                if (g < g_cut && g > tiny) out.push_back({x, y, z, g * g});
            }
        }
    }
    return out;
}

class NarrowedSearch : public ::testing::TestWithParam<tav::ReadyModel (*)()> {};

TEST_P(NarrowedSearch, AcceptsExactlyWhatTheLiteralSearchAccepts) {
    const tav::ReadyModel model = GetParam()();
    const tav::EwaldCell home = tav::build_ewald_cell(model);
    const tav::EwaldParameters p = tav::ewald_parameters(home.sites.size(), home.volume, 8.0);
    const auto b = tav::reciprocal_basis(home.lattice, home.volume);
    // Length of the shortest reciprocal basis vector.
    double shortest = 1e300;
    for (const auto& v : b) shortest = std::min(shortest, std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z));
    // Floor of g_cut over that length, at least 1: with g_cut 2.5 and shortest 1.1 it is 2, so
    // factor 3 searches indices up to 6.
    const std::int64_t g_multiple = std::max<std::int64_t>(1, static_cast<std::int64_t>(p.g_cut / shortest));
    for (std::int32_t factor = 1; factor <= 4; ++factor) {
        const std::int64_t n = tav::image_index_bound(home.lattice, p.r_cut, factor);
        const auto expected = literal_image_shifts(home, p.r_cut, n);
        const auto cells = tav::collect_image_cells(home, p.r_cut, n);
        // The narrowed result lists the home cell first, hence one more entry.
        ASSERT_EQ(cells.size(), expected.size() + 1) << factor;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Each image's first site must equal the home site's fractional position plus the
            // literal shift, exactly.
            const auto& f = cells[i + 1].sites.front().fractional;
            const auto& h = home.sites.front().fractional;
            EXPECT_EQ(f.x, h.x + static_cast<double>(expected[i].da));
            EXPECT_EQ(f.y, h.y + static_cast<double>(expected[i].db));
            EXPECT_EQ(f.z, h.z + static_cast<double>(expected[i].dc));
        }
        const auto vectors = tav::collect_reciprocal_vectors(b[0], b[1], b[2], p.g_cut, p.tiny, factor);
        // Both searches must give the same vectors in the same order, component for component.
        const auto literal = literal_vectors(b, p.g_cut, p.tiny, factor * g_multiple);
        ASSERT_EQ(vectors.size(), literal.size()) << factor;
        for (std::size_t i = 0; i < literal.size(); ++i) {
            EXPECT_EQ(vectors[i].gx, literal[i].gx);
            EXPECT_EQ(vectors[i].gy, literal[i].gy);
            EXPECT_EQ(vectors[i].gz, literal[i].gz);
            EXPECT_EQ(vectors[i].g2, literal[i].g2);
        }
    }
}

// The mirrored cell adds a negative volume; the long cell makes the index bounds differ per axis.
INSTANTIATE_TEST_SUITE_P(Cells, NarrowedSearch,
                         ::testing::Values(
                             +[] { return rock_salt(4.3); }, triclinic_mix,
                             +[] { return mirrored(triclinic_mix()); },
                             // Long and thin: the bounds differ per axis.
                             +[] {
                                 tav::ReadyModel m = caesium_chloride(2.1);
                                 m.supercell_expansion = {1, 1, 6};
                                 return m;
                             }));

// Corner i takes bit 2 for a, bit 1 for b and bit 0 for c; with edges 1, 2 and 4, corner 5 is (1,
// 0, 4).
TEST(CellCorners, FollowTheBinaryCornerNumbering) {
    const tav::Lattice lattice{{1, 0, 0}, {0, 2, 0}, {0, 0, 4}};
    const tav::CellCorners corners = tav::compute_cell_corners(lattice);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(corners[i].x, (i >> 2) & 1);
        EXPECT_EQ(corners[i].y, 2.0 * ((i >> 1) & 1));
        EXPECT_EQ(corners[i].z, 4.0 * (i & 1));
    }
}

}  // namespace
