/*
 * Places n_to_add sites as orbits of random seed points under the given operations, repeats that
 * placement n_random_seeds times, and keeps the trial with the highest first-shell score. The 27
 * periodic images of the existing sites are built once and reused by every trial.
 * place_trial_sites fills one TrialSites buffer per trial, first_shell_score rates it, and a
 * better trial is copied into a second buffer. One generator runs across all trials, so each
 * trial's seeds depend on every earlier draw, rejected seeds included. One InterruptThrottle
 * serves every cancel poll, which throws kAddIonsCancelledMessage.
 */
#include "add_ions.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "interrupt_throttle.h"
#include "number_text.h"
#include "rand_sequence.h"
#include "vector_math.h"

namespace tav {

namespace {

constexpr const char* kNoOperations = "compute_add_ions requires at least one WYC operation";
constexpr const char* kNonFiniteInput = "compute_add_ions requires finite ";
constexpr const char* kNonFiniteImage =
    "compute_add_ions: a WYC operation maps a seed point to a non-finite coordinate";
constexpr const char* kNoRoom =
    "compute_add_ions: trial {} rejected {} seed points in a row, each within wyc_identity_length of a placed site; the length is too large for the cell or too many sites are requested";

// Every real score is at least 0.0, so the first trial always replaces this start. If
// n_random_seeds is 0 or less, this value is returned with no sites.
constexpr double kNoTrialScore = -1e18;
// The quotient goes through wrap_unit, so a draw equal to this scale gives 0.0 rather than 1.0.
constexpr double kRandomScale = 32767.0;
// The shifted buffers hold kShifts images per site, at index site * kShifts + shift.
constexpr std::size_t kShifts = 27;

// Adding or subtracting 1 until the value lies in [0, 1). Each such step is
// exact except the last one from below, which may round up to 1.0; a further
// step then gives 0.0. x - floor(x) rounds once to the same value.
double wrap_unit(double v) {
    // Values already in range come back bit for bit.
    if (v >= 0.0 && v < 1.0) return v;
    // Finite operation values can still sum to an infinite image, for example with entries near
    // the double limit; the error is raised here instead of letting floor produce NaN.
    if (!std::isfinite(v)) throw std::runtime_error(kNonFiniteImage);
    double wrapped = v - std::floor(v);
    // For example, v = -1e-20 gives floor(v) = -1, and v + 1 rounds to 1.0, so the result is 0.0.
    if (wrapped >= 1.0) wrapped = 0.0;
    return wrapped;
}

double random_coordinate(RandSequence& generator) {
    // Each seed takes three draws in turn: x, then y, then z.
    return wrap_unit(static_cast<double>(generator.next()) / kRandomScale);
}

// The 27 lattice translations with each component in {-1, 0, 1}, the last
// varying fastest; out receives cart(f + s) for each.
void append_shifted_images(const Lattice& l, const Vec3& f, std::vector<Vec3>& out) {
    // The shift index is (s1+1)*9 + (s2+1)*3 + (s3+1), so index 13 is the unshifted site.
    for (int s1 = -1; s1 <= 1; ++s1) {
        for (int s2 = -1; s2 <= 1; ++s2) {
            for (int s3 = -1; s3 <= 1; ++s3) {
                out.push_back(cartesian_position(l, Vec3{f.x + s1, f.y + s2, f.z + s3}));
            }
        }
    }
}

// Applies the 3x4 affine matrix, rotation part plus translation column, to fractional coordinates
// and wraps each component, so every image lands in the home cell.
Vec3 apply_operation(const WycOperation& op, double f1, double f2, double f3) {
    const auto& m = op.matrix;
    return Vec3{wrap_unit(m[0][0] * f1 + m[0][1] * f2 + m[0][2] * f3 + m[0][3]),
                wrap_unit(m[1][0] * f1 + m[1][1] * f2 + m[1][2] * f3 + m[1][3]),
                wrap_unit(m[2][0] * f1 + m[2][1] * f2 + m[2][2] * f3 + m[2][3])};
}

// Each Cartesian difference component is scaled by its weight before the norm; with the default
// weights {2,2,1}, a difference (1,0,1) gives sqrt(4+1).
double weighted_length(const Vec3& p, const Vec3& q, const Vec3& w) {
    const double dx = (p.x - q.x) * w.x;
    const double dy = (p.y - q.y) * w.y;
    const double dz = (p.z - q.z) * w.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void require_finite(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(kNonFiniteInput) + what);
}

void check_inputs(const Lattice& lattice, const std::vector<Vec3>& existing,
                  const std::vector<WycOperation>& operations, const AddIonsOptions& options) {
    require_finite(finite(lattice.a) && finite(lattice.b) && finite(lattice.c), "lattice vectors");
    for (const Vec3& e : existing) require_finite(finite(e), "existing fractional positions");
    for (const WycOperation& op : operations) {
        for (const auto& row : op.matrix) {
            for (double value : row) require_finite(std::isfinite(value), "WYC operation values");
        }
    }
    require_finite(finite(options.abc_weights), "abc_weights");
    // Only NaN is rejected here; infinite shell_width or wyc_identity_length pass. An infinite
    // identity length rejects every seed after the first and ends in kNoRoom.
    require_finite(!std::isnan(options.shell_width), "shell_width");
    require_finite(!std::isnan(options.wyc_identity_length), "wyc_identity_length");
}

// One trial's placed sites; the buffers keep their capacity across trials.
struct TrialSites {
    std::vector<Vec3> fractional;
    std::vector<Vec3> cartesian;
    std::vector<Vec3> shifted;  // kShifts images per placed site
    // One entry per seed that placed at least one site.
    std::vector<Vec3> seeds;

    // clear keeps the capacity, so later trials reuse the allocations.
    void clear() {
        fractional.clear();
        cartesian.clear();
        shifted.clear();
        seeds.clear();
    }
};

// All 27 images of each placed site are compared, so closeness across the cell boundary counts.
// The loop stops at the first hit.
bool within_identity_length(const Vec3& image_cart, const std::vector<Vec3>& shifted,
                            double identity_length) {
    for (const Vec3& other : shifted) {
        if (site_distance(image_cart, other) < identity_length) return true;
    }
    return false;
}

// Visits the first-shell candidates of placed site h: the existing sites'
// images, then the other placed sites' images (never h's own), each by shift
// then site. The order fixes the floating-point sum.
template <typename Visit>
void for_each_neighbor(const TrialSites& trial, std::size_t h, const std::vector<Vec3>& existing_shifted,
                       std::size_t n_existing, Visit visit) {
    const Vec3& hc = trial.cartesian[h];
    const std::size_t n_placed = trial.cartesian.size();
    for (std::size_t s = 0; s < kShifts; ++s) {
        for (std::size_t e = 0; e < n_existing; ++e) visit(hc, existing_shifted[e * kShifts + s]);
    }
    for (std::size_t s = 0; s < kShifts; ++s) {
        for (std::size_t q = 0; q < n_placed; ++q) {
            // Skipping q == h drops all of h's own images, including the shifted ones.
            if (q != h) visit(hc, trial.shifted[q * kShifts + s]);
        }
    }
}

void poll_cancel(InterruptThrottle& throttle) {
    if (throttle.stop_requested()) throw std::runtime_error(kAddIonsCancelledMessage);
}

double first_shell_score(const TrialSites& trial, const std::vector<Vec3>& existing_shifted,
                         std::size_t n_existing, const AddIonsOptions& options, InterruptThrottle& throttle) {
    double sum = 0.0;
    std::uint64_t count = 0;
    // For each placed site, the first pass finds the nearest neighbour distance dmin. The second
    // pass adds the weighted length of every neighbour within dmin + shell_width. The score is the
    // mean over all counted pairs of all sites. Example: neighbours at 2.0, 2.5 and 4.0 with
    // shell_width 1.0 give a limit of 3.0, so two pairs count.
    for (std::size_t h = 0; h < trial.cartesian.size(); ++h) {
        // Thousands of sites on either side make one trial's score last seconds.
        poll_cancel(throttle);
        double dmin = std::numeric_limits<double>::infinity();
        for_each_neighbor(trial, h, existing_shifted, n_existing, [&](const Vec3& p, const Vec3& q) {
            const double d = site_distance(p, q);
            if (d < dmin) dmin = d;
        });
        const double shell_limit = dmin + options.shell_width;
        for_each_neighbor(trial, h, existing_shifted, n_existing, [&](const Vec3& p, const Vec3& q) {
            if (site_distance(p, q) <= shell_limit) {
                sum += weighted_length(p, q, options.abc_weights);
                ++count;
            }
        });
    }
    // Count is zero only when there are no neighbours at all, as with one placed site and no
    // existing sites; that case scores 0.0 instead of 0/0.
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

// Draws seeds until n sites are placed; the first image of a seed must keep
// its distance from the sites placed before it, the other images are taken
// as they come and the last orbit may be cut.
void place_trial_sites(const Lattice& lattice, const std::vector<WycOperation>& operations, std::size_t n,
                       double identity_length, std::int32_t trial_index, RandSequence& generator,
                       TrialSites& trial, InterruptThrottle& throttle) {
    std::uint64_t rejected_in_row = 0;
    while (trial.fractional.size() < n) {
        // A crowded cell rejects up to a million seeds in a row.
        poll_cancel(throttle);
        const double x = random_coordinate(generator);
        const double y = random_coordinate(generator);
        const double z = random_coordinate(generator);
        const std::size_t before = trial.fractional.size();
        for (std::size_t j = 0; j < operations.size(); ++j) {
            const Vec3 image = apply_operation(operations[j], x, y, z);
            const Vec3 image_cart = cartesian_position(lattice, image);
            // Only the first image is tested, and only once some site has been placed. Later
            // images of the same orbit are appended untested, so a rejected seed adds nothing.
            if (j == 0 && !trial.fractional.empty() &&
                within_identity_length(image_cart, trial.shifted, identity_length)) {
                break;
            }
            trial.fractional.push_back(image);
            trial.cartesian.push_back(image_cart);
            append_shifted_images(lattice, image, trial.shifted);
            // The orbit may be cut here. For example, n=5 with 4 operations: the first seed adds 4
            // sites, the second adds 1, and seeds ends with 2 entries.
            if (trial.fractional.size() == n) break;
        }
        if (trial.fractional.size() > before) {
            trial.seeds.push_back(Vec3{x, y, z});
            // Any placement resets the count, so the limit applies only to consecutive failures.
            rejected_in_row = 0;
        } else if (++rejected_in_row >= kMaxRejectedSeedsInRow) {
            throw std::runtime_error(
                fill_template(kNoRoom, {std::to_string(trial_index), std::to_string(rejected_in_row)}));
        }
    }
}

}  // namespace

AddIonsResult compute_add_ions(const Lattice& lattice, const std::vector<Vec3>& existing_fractional,
                               const std::vector<WycOperation>& operations, std::int32_t n_to_add,
                               const AddIonsOptions& options) {
    AddIonsResult result;
    // A count below 1 returns the empty result, with neighbor_distance_max 0.0, before any input
    // is checked.
    if (n_to_add < 1) return result;
    if (operations.empty()) throw std::runtime_error(kNoOperations);
    check_inputs(lattice, existing_fractional, operations, options);

    const std::size_t n = static_cast<std::size_t>(n_to_add);
    const std::size_t n_existing = existing_fractional.size();
    std::vector<Vec3> existing_shifted;
    existing_shifted.reserve(n_existing * kShifts);
    for (const Vec3& e : existing_fractional) append_shifted_images(lattice, e, existing_shifted);

    TrialSites trial;
    TrialSites retained;
    double best = kNoTrialScore;
    InterruptThrottle throttle(options.cancel_check);
    // The generator is built once per call from random_seed, so the same inputs always reproduce
    // the same trials.
    RandSequence generator(options.random_seed);
    for (std::int32_t i = 0; i < options.n_random_seeds; ++i) {
        poll_cancel(throttle);
        trial.clear();
        place_trial_sites(lattice, operations, n, options.wyc_identity_length, i, generator, trial,
                          throttle);
        const double score = first_shell_score(trial, existing_shifted, n_existing, options, throttle);
        // The strict comparison keeps the earlier trial on a tie. A log line is written only when
        // the score improves.
        if (score > best) {
            best = score;
            // Copied rather than swapped because trial is cleared and refilled on the next pass.
            // The shifted images are not needed in the result.
            retained.fractional = trial.fractional;
            retained.cartesian = trial.cartesian;
            retained.seeds = trial.seeds;
            result.log.push_back(std::to_string(i) + "/" + std::to_string(options.n_random_seeds) + " " +
                                 format_general(score));
        }
    }

    result.added_sites.reserve(retained.fractional.size());
    for (std::size_t k = 0; k < retained.fractional.size(); ++k) {
        result.added_sites.push_back(AddedSite{retained.fractional[k], retained.cartesian[k]});
    }
    result.chosen_random_seeds = std::move(retained.seeds);
    // This holds the best trial's first-shell score.
    result.neighbor_distance_max = best;
    return result;
}

}  // namespace tav
