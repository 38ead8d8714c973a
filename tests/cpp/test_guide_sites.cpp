// The guide's refusal of two sites at one position (closer than 1e-8 Å
// through any lattice translation): the pair it names is the first of a scan
// over all pairs i < j, in any cell shape and across the periodic boundary.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "guide.h"
#include "number_text.h"
#include "runtime_error_text.h"
#include "vector_math.h"

namespace {

constexpr double kTolerance = 1e-8;  // Å

tav::Lattice cubic(double a) { return {{a, 0, 0}, {0, a, 0}, {0, 0, a}}; }

// b leans almost onto a: the planes of a lie 0.51 Å apart in a cell 4 Å long.
const tav::Lattice kLeaning{{4, 0, 0}, {3.9, 0.5, 0}, {0, 0, 4}};
const tav::Lattice kTriclinic{{5.1, 0, 0}, {-2.3, 4.4, 0}, {1.7, -2.9, 3.6}};
// A cell a few times the tolerance, b leaning closer still: the planes of a
// lie 80 times closer than |a|, so the grid's cells along a are as narrow
// as the tolerance allows, not as few as the site count asks.
constexpr double kSmall = 1.2e-6;
const tav::Lattice kSmallLeaning{{4 * kSmall, 0, 0}, {3.99 * kSmall, 0.05 * kSmall, 0}, {0, 0, 4 * kSmall}};

tav::GuideInput sites_input(const tav::Lattice& lattice, const std::vector<tav::Vec3>& positions) {
    tav::GuideInput in;
    in.structure.title = "sites";
    in.structure.lattice = lattice;
    for (const tav::Vec3& p : positions) in.structure.sites.push_back({"X", p.x, p.y, p.z, 0.0});
    const auto n = static_cast<std::int32_t>(positions.size());
    in.composition.entries = {{"X", n}};
    in.composition.n_target_sites = n;
    in.charges = {{"X", 0.0}};
    in.has_supercell_expansion = true;
    in.options.skip_ewald_evaluation = true;
    return in;
}

// The guide's error text, empty when it succeeds.
std::string guide_error(const tav::GuideInput& in) {
    try {
        tav::guide(in);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

std::string pair_text(std::size_t i, std::size_t j, const tav::Vec3& at) {
    const std::string where =
        tav::format_general(at.x) + ", " + tav::format_general(at.y) + ", " + tav::format_general(at.z);
    return "guide: sites " + std::to_string(i) + " (X) and " + std::to_string(j) +
           " (X) lie at one position: (" + where + ")";
}

// Every pair in turn, the nearest image of the second to the first.
std::string first_pair_by_every_pair(const tav::Lattice& lattice, const std::vector<tav::Vec3>& positions) {
    for (std::size_t i = 0; i < positions.size(); ++i) {
        for (std::size_t j = i + 1; j < positions.size(); ++j) {
            tav::Vec3 d{positions[j].x - positions[i].x, positions[j].y - positions[i].y,
                        positions[j].z - positions[i].z};
            d = tav::Vec3{d.x - std::round(d.x), d.y - std::round(d.y), d.z - std::round(d.z)};
            if (tav::length(tav::cartesian_position(lattice, d)) <= kTolerance) {
                return pair_text(i, j, positions[i]);
            }
        }
    }
    return {};
}

// The fractional displacement of a Cartesian one.
tav::Vec3 fractional_step(const tav::Lattice& lattice, const tav::Vec3& cartesian) {
    return tav::fractional_position(tav::fractional_frame(lattice), cartesian);
}

tav::Vec3 plus(const tav::Vec3& p, const tav::Vec3& step) { return tav::add(p, step); }

struct Placed {
    const char* name;
    tav::Lattice lattice;
    std::vector<tav::Vec3> positions;
    std::string expected;  // empty: no pair
};

// In the leaning cell, a step of t along b and -0.975 t along a moves a site
// by 0.5 t Å: far along both axes for a pair this close.
tav::Vec3 leaning_step(double distance) {
    const double t = distance / 0.5;
    return {-t * 3.9 / 4.0, t, 0.0};
}

std::vector<Placed> placed_cases() {
    const tav::Vec3 p{0.5, 0.5, 0.5};
    return {
        {"AcrossTheBoundaryOfA", cubic(4),
         {{0.3, 0.3, 0.3}, {1e-12, 0.5, 0.5}, {0.7, 0.7, 0.7}, {1 - 1e-12, 0.5, 0.5}},
         pair_text(1, 3, {1e-12, 0.5, 0.5})},
        {"AcrossEveryBoundaryAtTheCorner", cubic(4),
         {{1e-12, 1 - 1e-12, 0}, {0.5, 0.5, 0.5}, {1 - 1e-12, 1e-12, 1}},
         pair_text(0, 2, {1e-12, 1 - 1e-12, 0})},
        {"SeveralCellsAway", kTriclinic,
         {{0.25, 0.5, 0.75}, {0.1, 0.2, 0.3}, {3.25, -1.5, 0.75 + 1e-12}},
         pair_text(0, 2, {0.25, 0.5, 0.75})},
        // 0.8e-9 Å on one side of the boundary and 8e-9 or 10.4e-9 Å on the other.
        {"JustInsideAcrossTheBoundary", cubic(4), {{2e-10, 0.5, 0.5}, {1 - 2e-9, 0.5, 0.5}},
         pair_text(0, 1, {2e-10, 0.5, 0.5})},
        {"JustOutsideAcrossTheBoundary", cubic(4), {{2e-10, 0.5, 0.5}, {1 - 2.6e-9, 0.5, 0.5}}, ""},
        {"JustInsideInTheLeaningCell", kLeaning, {p, {0.2, 0.2, 0.2}, plus(p, leaning_step(0.9e-8))},
         pair_text(0, 2, p)},
        {"JustOutsideInTheLeaningCell", kLeaning, {p, {0.2, 0.2, 0.2}, plus(p, leaning_step(1.1e-8))}, ""},
        {"LeaningCellAcrossTheBoundary", kLeaning,
         {{1e-12, 0.5, 0.5}, plus({1, 0.5, 0.5}, leaning_step(0.9e-8))}, pair_text(0, 1, {1e-12, 0.5, 0.5})},
        // Site 1 has two partners and site 0 one that comes after them.
        {"SmallestFirstThenSmallestSecond", cubic(4),
         {{0.1, 0.1, 0.1}, {0.6, 0.6, 0.6}, {0.3, 0.3, 0.3}, {1.6, 0.6, 0.6}, {0.6, 0.6, -0.4},
          {0.1, 1.1, 0.1}},
         pair_text(0, 5, {0.1, 0.1, 0.1})},
        {"NotFiniteHasNoPartner", cubic(4),
         {{std::nan(""), 0.5, 0.5}, {0.2, 0.2, 0.2}, {std::nan(""), 0.5, 0.5}, {0.2, 0.2, 1.2}},
         pair_text(1, 3, {0.2, 0.2, 0.2})},
    };
}

class GuidePlacedSites : public ::testing::TestWithParam<Placed> {};

TEST_P(GuidePlacedSites, NameTheFirstPairAtOnePosition) {
    const Placed& c = GetParam();
    EXPECT_EQ(first_pair_by_every_pair(c.lattice, c.positions), c.expected);
    EXPECT_EQ(guide_error(sites_input(c.lattice, c.positions)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(HandPlaced, GuidePlacedSites, ::testing::ValuesIn(placed_cases()),
                         [](const ::testing::TestParamInfo<Placed>& info) { return info.param.name; });

// A few hundred random sites with pairs planted just inside and just outside
// the tolerance, in random directions, whole cells apart and at random
// places in the list, sometimes two around one site.
TEST(GuideRandomSites, SamePairAsEveryPairCompared) {
    const tav::Lattice lattices[] = {cubic(4), kLeaning, kTriclinic, kSmallLeaning};
    std::mt19937_64 rng(20261216);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> shift(-1, 1);
    std::normal_distribution<double> normal;
    const double reaches[] = {0.3, 0.97, 1.03, 3.0};
    int found = 0;
    for (const tav::Lattice& lattice : lattices) {
        for (int round = 0; round < 40; ++round) {
            std::vector<tav::Vec3> positions;
            for (int k = 0; k < 300; ++k) positions.push_back({unit(rng), unit(rng), unit(rng)});
            const int bases = 1 + round % 4;
            for (int k = 0; k < bases; ++k) {
                const tav::Vec3 base = positions[rng() % positions.size()];
                for (int partner = 0; partner < 1 + 2 * (k % 2); ++partner) {
                    tav::Vec3 u{normal(rng), normal(rng), normal(rng)};
                    u = tav::scale(u, 1.0 / tav::length(u));
                    const double distance = reaches[rng() % 4] * kTolerance;
                    tav::Vec3 near = plus(base, fractional_step(lattice, tav::scale(u, distance)));
                    near = plus(near, {1.0 * shift(rng), 1.0 * shift(rng), 1.0 * shift(rng)});
                    const std::size_t at = rng() % (positions.size() + 1);
                    positions.insert(positions.begin() + static_cast<std::ptrdiff_t>(at), near);
                }
            }
            const std::string expected = first_pair_by_every_pair(lattice, positions);
            found += !expected.empty();
            ASSERT_EQ(guide_error(sites_input(lattice, positions)), expected) << "round " << round;
        }
    }
    // Both outcomes were met often.
    EXPECT_GT(found, 30);
    EXPECT_LT(found, 150);
}

std::vector<tav::Vec3> random_positions(std::size_t n) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<tav::Vec3> positions(n);
    for (tav::Vec3& p : positions) p = {unit(rng), unit(rng), unit(rng)};
    return positions;
}

TEST(GuideRandomSites, OnePairAmongFiftyThousandIsFoundLate) {
    std::vector<tav::Vec3> positions = random_positions(50000);
    EXPECT_EQ(guide_error(sites_input(cubic(74), positions)), "");
    positions.back() = plus(positions[30000], {1.0, 0.0, -1.0 + 1e-11});
    EXPECT_EQ(guide_error(sites_input(cubic(74), positions)), pair_text(30000, 49999, positions[30000]));
}

// Long enough for the throttled check to be asked; no other step asks it
// once the energy evaluation is skipped.
TEST(GuideRandomSites, CancelCheckReachesTheComparison) {
    tav::GuideInput in = sites_input(cubic(200), random_positions(1000000));
    int asked = 0;
    in.options.cancel_check = [&] { return ++asked > 0; };
    EXPECT_EQ(tav_test::runtime_error_text([&] { tav::guide(in); }), "guide cancelled");
    EXPECT_EQ(asked, 1);
}

}  // namespace
