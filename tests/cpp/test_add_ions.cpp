/*
 * Tests tav::compute_add_ions, which picks random seed points, maps each through a list of WYC
 * operations, wraps the images into the cell and scores the placement against the existing sites.
 * The helpers below rebuild the images, Cartesian positions and periodic distances on their own,
 * so the results can be checked against them. The tests cover reproducibility by seed, wrapping,
 * spacing of identity seeds, how the score is formed and printed, and the log of improving trials.
 * They also cover the empty cases, errors on non-finite input, cancellation and agreement across
 * threads. A last test ties tav::RandSequence to the C library's srand and rand.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "add_ions.h"
#include "rand_sequence.h"
#include "runtime_error_text.h"

namespace {

using tav::AddIonsOptions;
using tav::AddIonsResult;
using tav::Lattice;
using tav::Vec3;
using tav::WycOperation;

// Not orthogonal: c has a component along x, so a fractional z shifts the Cartesian x; f = (0, 0,
// 1) lies at (0.5, 0, 6).
const Lattice kCell{{4.0, 0.0, 0.0}, {0.0, 4.5, 0.0}, {0.5, 0.0, 6.0}};

// Each row holds the three linear coefficients and then the translation of one fractional output
// coordinate.
WycOperation operation(std::array<std::array<double, 4>, 3> m) {
    WycOperation op;
    op.matrix = m;
    return op;
}

// A default-constructed operation, used here as the identity; the identity-seed test expects each
// image to equal its seed.
const WycOperation kIdentity;

// Four images per seed: identity, inversion through the origin, a two-fold
// screw along c and a translation that leaves every image outside [0, 1)
// before wrapping.
std::vector<WycOperation> four_operations() {
    // Example for the last operation: seed (0.2, 0.4, 0.1) maps to about (1.95, -1.85, 3.6), which
    // wraps to (0.95, 0.15, 0.6).
    return {kIdentity, operation({{{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}}}),
            operation({{{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0.5}}}),
            operation({{{1, 0, 0, 1.75}, {0, 1, 0, -2.25}, {0, 0, 1, 3.5}}})};
}

// Sets only the trial count, the seed and the identity length; every other option keeps its
// default, and the score tests rely on the default weights being (2, 2, 1).
AddIonsOptions options_with(std::int32_t trials, std::uint32_t seed, double identity_length) {
    AddIonsOptions options;
    options.n_random_seeds = trials;
    options.random_seed = seed;
    options.wyc_identity_length = identity_length;
    return options;
}

// Steps by whole cells rather than calling floor; this is fine for the small values used here. For
// -1e-20, the first loop rounds it up to exactly 1.0, and the second loop then brings it back to
// 0.0.
double wrap(double v) {
    while (v < 0.0) v += 1.0;
    while (v >= 1.0) v -= 1.0;
    return v;
}

// The expected image of a seed: the affine map applied to each coordinate, then wrapped into [0,
// 1).
Vec3 image_of(const WycOperation& op, const Vec3& f) {
    const auto& m = op.matrix;
    return {wrap(m[0][0] * f.x + m[0][1] * f.y + m[0][2] * f.z + m[0][3]),
            wrap(m[1][0] * f.x + m[1][1] * f.y + m[1][2] * f.z + m[1][3]),
            wrap(m[2][0] * f.x + m[2][1] * f.y + m[2][2] * f.z + m[2][3])};
}

// Lattice vectors act as rows, so the result is f.x * a + f.y * b + f.z * c.
Vec3 to_cartesian(const Lattice& l, const Vec3& f) {
    return {f.x * l.a.x + f.y * l.b.x + f.z * l.c.x, f.x * l.a.y + f.y * l.b.y + f.z * l.c.y,
            f.x * l.a.z + f.y * l.b.z + f.z * l.c.z};
}

// Shortest distance between two points over the 27 neighbouring cells.
double periodic_distance(const Lattice& l, const Vec3& p, const Vec3& q) {
    // The inputs lie in [0, 1), so each component of the difference lies in (-1, 1), and shifts of
    // -1, 0 and 1 reach the nearest images.
    double best = std::numeric_limits<double>::infinity();
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            for (int k = -1; k <= 1; ++k) {
                const Vec3 d = to_cartesian(l, {p.x - q.x - i, p.y - q.y - j, p.z - q.z - k});
                best = std::min(best, std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z));
            }
        }
    }
    return best;
}

void expect_same_vec(const Vec3& a, const Vec3& b) {
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
}

// Every double is compared exactly, so any difference in the last bit of a site, seed or score
// fails the test. The ASSERTs return only from this helper.
void expect_same_result(const AddIonsResult& a, const AddIonsResult& b) {
    ASSERT_EQ(a.added_sites.size(), b.added_sites.size());
    for (std::size_t k = 0; k < a.added_sites.size(); ++k) {
        expect_same_vec(a.added_sites[k].fractional, b.added_sites[k].fractional);
        expect_same_vec(a.added_sites[k].cartesian, b.added_sites[k].cartesian);
    }
    ASSERT_EQ(a.chosen_random_seeds.size(), b.chosen_random_seeds.size());
    for (std::size_t k = 0; k < a.chosen_random_seeds.size(); ++k) {
        expect_same_vec(a.chosen_random_seeds[k], b.chosen_random_seeds[k]);
    }
    EXPECT_EQ(a.neighbor_distance_max, b.neighbor_distance_max);
    EXPECT_EQ(a.log, b.log);
}

// Two existing sites, at the origin and at the cell centre.
const std::vector<Vec3> kExisting{{0.0, 0.0, 0.0}, {0.5, 0.5, 0.5}};

// Reseeding and drawing from the process-wide generator between the two calls shows that the
// result does not depend on that generator's state.
TEST(AddIons, SameSeedGivesSameSitesAndAnotherSeedOthers) {
    const auto ops = four_operations();
    const AddIonsResult first = tav::compute_add_ions(kCell, kExisting, ops, 6, options_with(50, 11, 0.3));
    // Draws in between must not leak into the next call.
    std::srand(99);
    (void)std::rand();
    const AddIonsResult again = tav::compute_add_ions(kCell, kExisting, ops, 6, options_with(50, 11, 0.3));
    expect_same_result(first, again);

    const AddIonsResult other = tav::compute_add_ions(kCell, kExisting, ops, 6, options_with(50, 12, 0.3));
    ASSERT_EQ(other.added_sites.size(), 6u);
    // A different seed must move at least the first added site.
    EXPECT_NE(other.added_sites[0].fractional.x, first.added_sites[0].fractional.x);
}

// Six sites with four operations: the first seed gives images 0 to 3, and the second gives images
// 4 and 5 from its first two operations.
TEST(AddIons, OrbitsAreWrappedIntoTheCellAndCutAtTheRequestedCount) {
    const auto ops = four_operations();
    const AddIonsResult r = tav::compute_add_ions(kCell, kExisting, ops, 6, options_with(20, 3, 0.3));
    ASSERT_EQ(r.added_sites.size(), 6u);
    // The first seed places all four images, the second only two.
    ASSERT_EQ(r.chosen_random_seeds.size(), 2u);
    // Maps each added site to its seed index and its operation index, to recompute its expected
    // image.
    const std::size_t orbit_of[6] = {0, 0, 0, 0, 1, 1};
    const std::size_t op_of[6] = {0, 1, 2, 3, 0, 1};
    for (std::size_t k = 0; k < 6; ++k) {
        const Vec3& f = r.added_sites[k].fractional;
        for (double v : {f.x, f.y, f.z}) {
            EXPECT_GE(v, 0.0);
            EXPECT_LT(v, 1.0);
        }
        const Vec3 expected = image_of(ops[op_of[k]], r.chosen_random_seeds[orbit_of[k]]);
        EXPECT_DOUBLE_EQ(f.x, expected.x);
        EXPECT_DOUBLE_EQ(f.y, expected.y);
        EXPECT_DOUBLE_EQ(f.z, expected.z);
        const Vec3 cart = to_cartesian(kCell, f);
        EXPECT_DOUBLE_EQ(r.added_sites[k].cartesian.x, cart.x);
        EXPECT_DOUBLE_EQ(r.added_sites[k].cartesian.y, cart.y);
        EXPECT_DOUBLE_EQ(r.added_sites[k].cartesian.z, cart.z);
    }
    // Only the first image of the second seed keeps its distance from the
    // sites placed before it.
    for (std::size_t k = 0; k < 4; ++k) {
        // Image 5 is placed even though it may lie closer than 0.3, so only site 4 is checked
        // against the earlier sites.
        EXPECT_GE(periodic_distance(kCell, r.added_sites[4].fractional, r.added_sites[k].fractional), 0.3);
    }
}

TEST(AddIons, WrapsValuesJustBelowZeroToZero) {
    // A constant image: -1e-20 + 1 rounds to 1.0, which lies outside [0, 1).
    const std::vector<WycOperation> ops{kIdentity,
                                        operation({{{0, 0, 0, -1e-20}, {0, 0, 0, 2.5}, {0, 0, 0, -3.25}}})};
    const AddIonsResult r = tav::compute_add_ions(kCell, {}, ops, 2, options_with(1, 0, 0.2));
    ASSERT_EQ(r.added_sites.size(), 2u);
    const Vec3& f = r.added_sites[1].fractional;
    EXPECT_EQ(f.x, 0.0);
    EXPECT_EQ(f.y, 0.5);
    EXPECT_EQ(f.z, 0.75);
    // The drawn seeds themselves must also lie in [0, 1).
    for (const Vec3& seed : r.chosen_random_seeds) {
        for (double v : {seed.x, seed.y, seed.z}) {
            EXPECT_GE(v, 0.0);
            EXPECT_LT(v, 1.0);
        }
    }
}

// With only the identity, each added site is its own seed, so three sites need three seeds that
// lie pairwise at least 1.8 apart.
TEST(AddIons, IdentitySeedsKeepTheirDistanceFromEachOther) {
    const double identity_length = 1.8;
    const AddIonsResult r =
        tav::compute_add_ions(kCell, kExisting, {kIdentity}, 3, options_with(30, 5, identity_length));
    ASSERT_EQ(r.added_sites.size(), 3u);
    ASSERT_EQ(r.chosen_random_seeds.size(), 3u);
    for (std::size_t p = 0; p < 3; ++p) {
        expect_same_vec(r.added_sites[p].fractional, r.chosen_random_seeds[p]);
        for (std::size_t q = p + 1; q < 3; ++q) {
            EXPECT_GE(periodic_distance(kCell, r.added_sites[p].fractional, r.added_sites[q].fractional),
                      identity_length);
        }
    }
}

// One site in a cubic cell with one existing site, a zero shell width and
// weights (2, 2, 1): the only first-shell pair is the nearest image of the
// existing site, so the score is the weighted length of that vector.
TEST(AddIons, SingleSiteScoreIsTheWeightedNearestImageDistance) {
    const Lattice cube{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
    AddIonsOptions options = options_with(1, 21, 0.2);
    options.shell_width = 0.0;
    // A single trial, no operation but the identity, and one site: the score comes from that one
    // site alone.
    const AddIonsResult r = tav::compute_add_ions(cube, {{0.0, 0.0, 0.0}}, {kIdentity}, 1, options);
    ASSERT_EQ(r.added_sites.size(), 1u);
    const Vec3& f = r.added_sites[0].fractional;
    // Nearest image of the origin along each axis: the component or its
    // complement to 1, whichever is shorter.
    const double dx = 10.0 * std::min(f.x, 1.0 - f.x);
    const double dy = 10.0 * std::min(f.y, 1.0 - f.y);
    const double dz = 10.0 * std::min(f.z, 1.0 - f.z);
    // Weights act on the Cartesian components. For example, f = (0.1, 0.8, 0.5) gives dx = 1, dy =
    // 2 and dz = 5, so the score is sqrt(4 + 16 + 25), about 6.708.
    const double expected = std::sqrt(4 * dx * dx + 4 * dy * dy + dz * dz);
    EXPECT_NEAR(r.neighbor_distance_max, expected, 1e-12);

    // A very wide shell takes every pair: the 27 images of the origin.
    options.shell_width = 1e9;
    // The same seed 21 gives the same site f, so the 27 image vectors below can be formed from it.
    const AddIonsResult all = tav::compute_add_ions(cube, {{0.0, 0.0, 0.0}}, {kIdentity}, 1, options);
    double sum = 0.0;
    for (int i = -1; i <= 1; ++i) {
        for (int j = -1; j <= 1; ++j) {
            for (int k = -1; k <= 1; ++k) {
                const double ex = 10.0 * (f.x - i), ey = 10.0 * (f.y - j), ez = 10.0 * (f.z - k);
                sum += std::sqrt(4 * ex * ex + 4 * ey * ey + ez * ez);
            }
        }
    }
    // The score is then the mean of the 27 weighted distances. The tolerance is looser than above
    // because 27 terms are summed.
    EXPECT_NEAR(all.neighbor_distance_max, sum / 27.0, 1e-9);
}

TEST(AddIons, LogHoldsOnlyImprovingTrialsInGeneralNotation) {
    // A locale with a comma decimal separator, when one is installed, checks that the log text
    // ignores the locale; the locale is reset before parsing.
    const char* chosen = std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (chosen == nullptr) std::setlocale(LC_ALL, "C.UTF-8");
    const AddIonsResult r =
        tav::compute_add_ions(kCell, kExisting, four_operations(), 5, options_with(40, 8, 0.3));
    std::setlocale(LC_ALL, "C");
    ASSERT_FALSE(r.log.empty());
    ASSERT_LE(r.log.size(), 40u);
    // A starts-with check: the first trial always opens the log.
    EXPECT_EQ(r.log.front().rfind("0/40 ", 0), 0u);
    int previous_trial = -1;
    double previous_score = -1.0;
    for (const std::string& line : r.log) {
        int trial = 0;
        int total = 0;
        double score = 0.0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d/%d %lf", &trial, &total, &score), 3) << line;
        EXPECT_EQ(total, 40);
        // Trials and scores both rise strictly, so only trials that improve the best score are
        // logged.
        EXPECT_GT(trial, previous_trial);
        EXPECT_GT(score, previous_score);
        previous_trial = trial;
        previous_score = score;
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, "%d/40 %g", previous_trial, r.neighbor_distance_max);
    // The last line carries the final best score, printed with %g in the C locale; a comma
    // separator would fail this comparison.
    EXPECT_EQ(r.log.back(), expected);
}

struct ScoreTextCase {
    double side;
    const char* line;
};

class AddIonsScoreText : public ::testing::TestWithParam<ScoreTextCase> {};

// Two constant images half a cube side apart along a: each has exactly two
// nearest images at side / 2, so with a zero shell width and unit weights the
// score is side / 2 whatever the seed.
TEST_P(AddIonsScoreText, WritesSixSignificantDigitsInGeneralNotation) {
    const ScoreTextCase& c = GetParam();
    const Lattice cube{{c.side, 0, 0}, {0, c.side, 0}, {0, 0, c.side}};
    const std::vector<WycOperation> ops{operation({{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}}),
                                        operation({{{0, 0, 0, 0.5}, {0, 0, 0, 0}, {0, 0, 0, 0}}})};
    AddIonsOptions options = options_with(1, 0, 0.0);
    options.shell_width = 0.0;
    options.abc_weights = {1.0, 1.0, 1.0};
    const AddIonsResult r = tav::compute_add_ions(cube, {}, ops, 2, options);
    EXPECT_EQ(r.neighbor_distance_max, c.side / 2);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0], c.line);
    char printed[64];
    // The line must also match what %g itself prints, so the literals below are bound to printf's
    // general notation.
    std::snprintf(printed, sizeof printed, "0/1 %g", c.side / 2);
    EXPECT_EQ(r.log[0], printed);
}

// For example, 2469134 / 2 = 1234567 needs seven digits, so it rounds to 1.23457e+06. An exponent
// also appears at 2e+06 and at 1e-07, while 0.000125 stays in fixed notation.
INSTANTIATE_TEST_SUITE_P(Cases, AddIonsScoreText,
                         ::testing::Values(ScoreTextCase{16.0, "0/1 8"}, ScoreTextCase{2e-7, "0/1 1e-07"},
                                           ScoreTextCase{0.00025, "0/1 0.000125"},
                                           ScoreTextCase{4e6, "0/1 2e+06"},
                                           ScoreTextCase{2469134.0, "0/1 1.23457e+06"},
                                           ScoreTextCase{2.0 / 3.0, "0/1 0.333333"},
                                           ScoreTextCase{2.5, "0/1 1.25"}));

// A zero count returns an empty result with score 0.0, even without any operation.
TEST(AddIons, NothingToAddOrNoTrial) {
    const AddIonsResult none = tav::compute_add_ions(kCell, kExisting, {}, 0, AddIonsOptions{});
    EXPECT_TRUE(none.added_sites.empty());
    EXPECT_TRUE(none.log.empty());
    EXPECT_EQ(none.neighbor_distance_max, 0.0);

    // Zero trials leave the score at its starting value of -1e18.
    const AddIonsResult no_trial =
        tav::compute_add_ions(kCell, kExisting, {kIdentity}, 2, options_with(0, 1, 0.2));
    EXPECT_TRUE(no_trial.added_sites.empty());
    EXPECT_TRUE(no_trial.chosen_random_seeds.empty());
    EXPECT_TRUE(no_trial.log.empty());
    EXPECT_EQ(no_trial.neighbor_distance_max, -1e18);

    // A positive count with no operation is an error.
    try {
        tav::compute_add_ions(kCell, kExisting, {}, 1, AddIonsOptions{});
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "compute_add_ions requires at least one WYC operation");
    }
}

// An identity length of 100 cannot fit two seeds in this cell. The message must name the trial,
// the option and the limit on seeds rejected in a row.
TEST(AddIons, IdentityLengthTooLargeForTheCellEndsWithAnError) {
    try {
        tav::compute_add_ions(kCell, {}, {kIdentity}, 2, options_with(3, 0, 100.0));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("trial 0"), std::string::npos) << message;
        EXPECT_NE(message.find("wyc_identity_length"), std::string::npos) << message;
        EXPECT_NE(message.find(std::to_string(tav::kMaxRejectedSeedsInRow)), std::string::npos) << message;
    }
}

// A million trials of sixteen sites run for a minute: the check is asked
// between them and ends the call; a check that never stops leaves the
// placement, its draws and its log as they are. The throttle asks only after
// its interval: the trials of eight sites last over 15 times as long here.
TEST(AddIons, CancelCheckEndsTheTrialsAndLeavesThePlacementAlone) {
    // The check answers true on its second call; exactly two calls show that the run stops at the
    // first true and does not ask again.
    AddIonsOptions long_run = options_with(1000000, 3, 0.2);
    int asked = 0;
    long_run.cancel_check = [&] { return ++asked == 2; };
    EXPECT_EQ(tav_test::runtime_error_text(
                  [&] { tav::compute_add_ions(kCell, kExisting, four_operations(), 16, long_run); }),
              "compute_add_ions cancelled");
    EXPECT_EQ(asked, 2);

    AddIonsOptions checked = options_with(200000, 3, 0.2);
    const AddIonsResult plain = tav::compute_add_ions(kCell, kExisting, four_operations(), 8, checked);
    asked = 0;
    // The comma operator counts the call and then returns false, so the run is never stopped.
    checked.cancel_check = [&] { return ++asked, false; };
    const AddIonsResult polled = tav::compute_add_ions(kCell, kExisting, four_operations(), 8, checked);
    EXPECT_GT(asked, 0);
    // Identical sites, log and score with and without the check show that asking draws nothing
    // from the run's random sequence.
    ASSERT_EQ(polled.added_sites.size(), plain.added_sites.size());
    for (std::size_t k = 0; k < plain.added_sites.size(); ++k) {
        EXPECT_EQ(polled.added_sites[k].fractional.x, plain.added_sites[k].fractional.x);
        EXPECT_EQ(polled.added_sites[k].fractional.y, plain.added_sites[k].fractional.y);
        EXPECT_EQ(polled.added_sites[k].fractional.z, plain.added_sites[k].fractional.z);
    }
    EXPECT_EQ(polled.log, plain.log);
    EXPECT_EQ(polled.neighbor_distance_max, plain.neighbor_distance_max);
}

// One case for each non-finite input. name becomes the suffix of the test name, through the
// generator lambda below.
struct NonFiniteCase {
    const char* name;
    Lattice lattice;
    std::vector<Vec3> existing;
    std::vector<WycOperation> operations;
    Vec3 weights;
    const char* message;
};

class AddIonsNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(AddIonsNonFinite, IsRefusedWithItsCause) {
    const NonFiniteCase& c = GetParam();
    AddIonsOptions options = options_with(2, 0, 0.2);
    options.abc_weights = c.weights;
    try {
        tav::compute_add_ions(c.lattice, c.existing, c.operations, 2, options);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The overflowing_image case has only finite entries, yet their sum can exceed the largest double.
// That error comes from a computed image, not from an input check.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddIonsNonFinite,
    ::testing::Values(
        NonFiniteCase{"lattice",
                      {{kNaN, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                      {},
                      {kIdentity},
                      {2, 2, 1},
                      "compute_add_ions requires finite lattice vectors"},
        NonFiniteCase{"existing",
                      kCell,
                      {{0, kInf, 0}},
                      {kIdentity},
                      {2, 2, 1},
                      "compute_add_ions requires finite existing fractional positions"},
        NonFiniteCase{"operation",
                      kCell,
                      {},
                      {operation({{{1, 0, 0, kNaN}, {0, 1, 0, 0}, {0, 0, 1, 0}}})},
                      {2, 2, 1},
                      "compute_add_ions requires finite WYC operation values"},
        NonFiniteCase{
            "weights", kCell, {}, {kIdentity}, {2, kNaN, 1}, "compute_add_ions requires finite abc_weights"},
        NonFiniteCase{"overflowing_image",
                      kCell,
                      {},
                      {operation({{{1e308, 1e308, 1e308, 1e308}, {0, 1, 0, 0}, {0, 0, 1, 0}}})},
                      {2, 2, 1},
                      "compute_add_ions: a WYC operation maps a seed point to a non-finite "
                      "coordinate"}),
    [](const ::testing::TestParamInfo<NonFiniteCase>& info) { return info.param.name; });

// The call's own generator must reproduce srand and rand themselves, seeds
// 0 and 1 (which the library treats alike) and the largest included, while
// draws of the process-wide generator and of other sequences fall in between.
TEST(RandSequence, YieldsWhatSrandAndRandGive) {
    // The seeds include 0, 1, 2^31 - 1, 2^31 and 2^32 - 1. Each draw of own is interleaved with
    // draws from other and from std::rand, which must not disturb it.
    for (const std::uint32_t seed : {0u, 1u, 2u, 3u, 17u, 12345u, 2147483647u, 2147483648u, 4294967295u}) {
        tav::RandSequence own(seed);
        tav::RandSequence other(seed + 1);
        std::vector<int> drawn(200000);
        for (int& value : drawn) {
            value = own.next();
            (void)other.next();
            (void)std::rand();
        }
        // Reseeding after all 200000 draws replays the C library's sequence, and it must match own
        // value by value.
        std::srand(seed);
        for (std::size_t k = 0; k < drawn.size(); ++k) ASSERT_EQ(drawn[k], std::rand()) << seed << " " << k;
    }
}

// Calls on other threads must not interleave their draws with this one's.
TEST(AddIons, ConcurrentCallsWithTheSameSeedAgree) {
    // The reference comes from a single call. Four threads then repeat it at the same time, and
    // each must match exactly.
    const auto ops = four_operations();
    const AddIonsOptions options = options_with(300, 17, 0.3);
    const AddIonsResult reference = tav::compute_add_ions(kCell, kExisting, ops, 7, options);
    // The results vector is sized up front, so each thread writes only its own slot and the vector
    // never reallocates.
    std::vector<AddIonsResult> results(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back(
            [&, t] { results[t] = tav::compute_add_ions(kCell, kExisting, ops, 7, options); });
    }
    // All threads are joined before any result is compared.
    for (std::thread& thread : threads) thread.join();
    for (const AddIonsResult& r : results) expect_same_result(r, reference);
}

}  // namespace
