#include "ewald.h"

#include <algorithm>
#include <cmath>

namespace tav {

namespace {

// factor·multiple must fit 64 bits for any 32-bit factor.
constexpr std::int64_t kMaxIndexMultiple = std::int64_t{1} << 31;
// Index bounds are only narrowed to the cut-off sphere while rounding of
// positions cannot decide a cut-off test; flatter cells keep the plain bound.
constexpr double kMaxFlatness = 1e6;
constexpr double kReachSlack = 1e-6;

// The sign octants of the image search, in search order.
constexpr std::array<std::array<std::int64_t, 3>, 8> kOctants{
    {{1, 1, 1}, {1, 1, -1}, {1, -1, 1}, {1, -1, -1}, {-1, 1, 1}, {-1, 1, -1}, {-1, -1, 1}, {-1, -1, -1}}};

// The integer part of a cut-off over a length, or 1 when that is 0. A ratio
// that is not a number or below 1 gives 1; a huge or infinite one is clamped.
std::int64_t index_multiple(double ratio) {
    if (!(ratio >= 1.0)) return 1;
    if (ratio >= static_cast<double>(kMaxIndexMultiple)) return kMaxIndexMultiple;
    return static_cast<std::int64_t>(ratio);
}

// Distances between the lattice planes spanned by two of the rows; the points
// with index u along a row lie at least |u|·spacing from the origin's plane.
std::array<double, 3> plane_spacings(const Vec3& r0, const Vec3& r1, const Vec3& r2) {
    const double volume = std::fabs(signed_volume(Lattice{r0, r1, r2}));
    return {volume / length(cross(r1, r2)), volume / length(cross(r2, r0)), volume / length(cross(r0, r1))};
}

// Whether rounding of positions stays far below the slack of the narrowed
// bounds (the rows are not nearly coplanar).
bool narrowing_is_safe(const std::array<double, 3>& spacings, double row_length_sum) {
    const double h_min = std::min({spacings[0], spacings[1], spacings[2]});
    return h_min > 0.0 && std::isfinite(row_length_sum) && row_length_sum <= kMaxFlatness * h_min;
}

// Per-axis visit bounds |d| < bound of the image search. A larger bound only
// adds triples whose nearest corners lie at least r_cut apart, which the
// corner test rejects, so narrowing leaves the accepted list unchanged.
std::array<std::int64_t, 3> image_axis_bounds(const Lattice& lattice, double r_cut, std::int64_t n) {
    if (n < 1) return {0, 0, 0};
    // Nothing passes a cut-off that is not a positive number; an infinite one
    // arises only without sites, where no image adds anything.
    if (!(r_cut > 0.0) || !std::isfinite(r_cut)) return {1, 1, 1};
    std::array<std::int64_t, 3> bounds{n, n, n};
    const auto spacings = plane_spacings(lattice.a, lattice.b, lattice.c);
    const double rows = length(lattice.a) + length(lattice.b) + length(lattice.c);
    if (!narrowing_is_safe(spacings, rows)) return bounds;
    const double slack = kReachSlack * (r_cut + rows);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        // With |d| indices along an axis the nearest corners are at least
        // (|d| - 1)·spacing apart.
        const double reach = std::floor((r_cut + slack) / spacings[axis]) + 2.0;
        if (reach < static_cast<double>(n)) bounds[axis] = static_cast<std::int64_t>(reach);
    }
    return bounds;
}

// Per-axis visit bounds |j| <= bound of the reciprocal search, by the same
// argument against g_cut.
std::array<std::int64_t, 3> reciprocal_axis_bounds(const Vec3& b1, const Vec3& b2, const Vec3& b3,
                                                   double g_cut, std::int64_t n) {
    if (n < 0) return {-1, -1, -1};
    if (!(g_cut > 0.0) || !std::isfinite(g_cut)) return {0, 0, 0};
    std::array<std::int64_t, 3> bounds{n, n, n};
    const auto spacings = plane_spacings(b1, b2, b3);
    const double rows = length(b1) + length(b2) + length(b3);
    if (!narrowing_is_safe(spacings, rows)) return bounds;
    const double slack = kReachSlack * (g_cut + rows);
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double reach = std::floor((g_cut + slack) / spacings[axis]);
        if (reach < static_cast<double>(n)) bounds[axis] = static_cast<std::int64_t>(reach);
    }
    return bounds;
}

double min_corner_distance(const CellCorners& image, const CellCorners& home) {
    double d_min = kCornerDistanceStart;
    for (const Vec3& p : image) {
        for (const Vec3& q : home) {
            const double d = site_distance(p, q);
            if (d < d_min) d_min = d;
        }
    }
    return d_min;
}

void collect_image_cells_octant(const Lattice& lattice, const CellCorners& home_corners, double r_cut,
                                const std::array<std::int64_t, 3>& bounds,
                                const std::array<std::int64_t, 3>& signs, std::vector<ImageShift>& shifts,
                                const EwaldPoll& poll) {
    for (std::int64_t ua = 0; ua < bounds[0]; ++ua) {
        for (std::int64_t ub = 0; ub < bounds[1]; ++ub) {
            if (poll) poll();
            for (std::int64_t uc = 0; uc < bounds[2]; ++uc) {
                if (ua == 0 && ub == 0 && uc == 0) continue;
                // A triple with a zero index lies in several octants. Its first
                // visit is in the octant with a plus sign there; a later visit
                // would repeat the same test and add nothing.
                if ((ua == 0 && signs[0] < 0) || (ub == 0 && signs[1] < 0) || (uc == 0 && signs[2] < 0)) {
                    continue;
                }
                const ImageShift s{signs[0] * ua, signs[1] * ub, signs[2] * uc};
                const Vec3 shift = cartesian_position(lattice, shift_offset(s));
                CellCorners corners;
                for (std::size_t c = 0; c < corners.size(); ++c) {
                    corners[c] = add(home_corners[c], shift);
                }
                if (min_corner_distance(corners, home_corners) < r_cut) shifts.push_back(s);
            }
        }
    }
}

}  // namespace

CellCorners compute_cell_corners(const Lattice& lattice) {
    CellCorners corners;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            for (int l = 0; l < 2; ++l) {
                corners[static_cast<std::size_t>(4 * i + 2 * j + l)] =
                    add(add(scale(lattice.a, i), scale(lattice.b, j)), scale(lattice.c, l));
            }
        }
    }
    return corners;
}

void compute_cell_corners(EwaldCell& cell) { cell.corners = compute_cell_corners(cell.lattice); }

EwaldParameters ewald_parameters(std::uint64_t n_sites, double volume, double chop_level) {
    EwaldParameters p;
    p.tiny = std::pow(10.0, -chop_level);
    const double n = static_cast<double>(n_sites);
    p.alpha2 = std::pow(n * kAlphaWeight / std::pow(volume, 2.0), 1.0 / 3.0) * kPi;
    p.alpha = std::sqrt(p.alpha2);
    const double accuracy = std::sqrt(std::log(std::pow(10.0, 12.0)));
    p.r_cut = accuracy / p.alpha;
    p.g_cut = (p.alpha + p.alpha) * accuracy;
    return p;
}

std::array<Vec3, 3> reciprocal_basis(const Lattice& lattice, double volume) {
    const auto to_reciprocal = [volume](const Vec3& c) {
        return Vec3{kTwoPi * c.x / volume, kTwoPi * c.y / volume, kTwoPi * c.z / volume};
    };
    return {to_reciprocal(cross(lattice.b, lattice.c)), to_reciprocal(cross(lattice.c, lattice.a)),
            to_reciprocal(cross(lattice.a, lattice.b))};
}

std::int64_t image_index_bound(const Lattice& lattice, double r_cut, std::int32_t rg_find_factor) {
    const double diagonal = length(add(add(lattice.a, lattice.b), lattice.c));
    return static_cast<std::int64_t>(rg_find_factor) * index_multiple(r_cut / diagonal);
}

std::vector<ImageShift> select_image_shifts(const Lattice& lattice, const CellCorners& home_corners,
                                            double r_cut, std::int64_t n, const EwaldPoll& poll) {
    std::vector<ImageShift> shifts;
    const auto bounds = image_axis_bounds(lattice, r_cut, n);
    for (const auto& signs : kOctants) {
        collect_image_cells_octant(lattice, home_corners, r_cut, bounds, signs, shifts, poll);
    }
    return shifts;
}

EwaldCell build_ewald_cell(const ReadyModel& model) {
    // The same sites, in the same order, as every other supercell structure.
    EwaldCell cell;
    cell.lattice = supercell_lattice(model);
    const std::vector<Site> sites = expand_atoms_to_supercell(model);
    cell.sites.reserve(sites.size());
    for (const Site& site : sites) {
        EwaldSite ewald_site;
        ewald_site.fractional = Vec3{site.x, site.y, site.z};
        ewald_site.cartesian = cartesian_position(cell.lattice, ewald_site.fractional);
        ewald_site.charge = site.oxidation;
        cell.sites.push_back(ewald_site);
    }
    compute_cell_corners(cell);
    cell.volume = signed_volume(cell.lattice);
    return cell;
}

std::vector<EwaldCell> collect_image_cells(const EwaldCell& home, double r_cut, std::int64_t n,
                                           const EwaldPoll& poll) {
    std::vector<EwaldCell> cells;
    const auto shifts = select_image_shifts(home.lattice, home.corners, r_cut, n, poll);
    cells.reserve(shifts.size() + 1);
    cells.push_back(home);
    for (const ImageShift& s : shifts) {
        EwaldCell image;
        image.lattice = home.lattice;
        image.volume = home.volume;
        const Vec3 offset = shift_offset(s);
        const Vec3 shift = cartesian_position(home.lattice, offset);
        for (std::size_t c = 0; c < image.corners.size(); ++c) {
            image.corners[c] = add(home.corners[c], shift);
        }
        image.sites.reserve(home.sites.size());
        for (const EwaldSite& site : home.sites) {
            EwaldSite shifted;
            shifted.fractional = add(site.fractional, offset);
            shifted.cartesian = cartesian_position(home.lattice, shifted.fractional);
            shifted.charge = site.charge;
            image.sites.push_back(shifted);
        }
        cells.push_back(std::move(image));
    }
    return cells;
}

std::vector<ReciprocalVector> collect_reciprocal_vectors(const Vec3& b1, const Vec3& b2, const Vec3& b3,
                                                         double g_cut, double tiny,
                                                         std::int32_t rg_find_factor, const EwaldPoll& poll) {
    std::vector<ReciprocalVector> vectors;
    const double shortest = std::min({length(b1), length(b2), length(b3)});
    const std::int64_t n = static_cast<std::int64_t>(rg_find_factor) * index_multiple(g_cut / shortest);
    const auto bounds = reciprocal_axis_bounds(b1, b2, b3, g_cut, n);
    for (std::int64_t j = -bounds[0]; j <= bounds[0]; ++j) {
        const Vec3 gj = scale(b1, static_cast<double>(j));
        for (std::int64_t k = -bounds[1]; k <= bounds[1]; ++k) {
            if (poll) poll();
            const Vec3 gjk = add(gj, scale(b2, static_cast<double>(k)));
            for (std::int64_t l = -bounds[2]; l <= bounds[2]; ++l) {
                const Vec3 g = add(gjk, scale(b3, static_cast<double>(l)));
                const double norm = length(g);
                if (norm < g_cut && norm > tiny) {
                    vectors.push_back(ReciprocalVector{g.x, g.y, g.z, norm * norm});
                }
            }
        }
    }
    return vectors;
}

EwaldEnergy compute_ewald_energy(const ReadyModel& model, std::int32_t rg_find_factor, double chop_level,
                                 const EwaldPoll& poll) {
    EwaldEnergy energy;
    energy.rg_find_factor = rg_find_factor;
    energy.n_sites = supercell_site_count(model);

    const EwaldCell home = build_ewald_cell(model);
    const EwaldParameters p = ewald_parameters(home.sites.size(), home.volume, chop_level);
    const std::int64_t n = image_index_bound(home.lattice, p.r_cut, rg_find_factor);
    const std::vector<EwaldCell> cells = collect_image_cells(home, p.r_cut, n, poll);
    const auto basis = reciprocal_basis(home.lattice, home.volume);
    const std::vector<ReciprocalVector> vectors =
        collect_reciprocal_vectors(basis[0], basis[1], basis[2], p.g_cut, p.tiny, rg_find_factor, poll);

    // Summation orders are fixed: they make the total repeat bit for bit once
    // a larger factor adds no image and no vector.
    double real = 0.0;
    for (const EwaldSite& si : home.sites) {
        for (const EwaldCell& cell : cells) {
            if (poll) poll();
            for (const EwaldSite& sj : cell.sites) {
                const double d = site_distance(si.cartesian, sj.cartesian);
                if (d > p.tiny && d < p.r_cut) {
                    real += std::erfc(p.alpha * d) * sj.charge * si.charge / d;
                }
            }
        }
    }
    energy.real = real * kHalfCoulombFactor;

    double sum_q2 = 0.0;
    for (const EwaldSite& s : home.sites) sum_q2 += s.charge * s.charge;
    energy.point = (p.alpha * (-kCoulombFactor) / std::sqrt(kPi)) * sum_q2;

    double recip = 0.0;
    for (const ReciprocalVector& g : vectors) {
        if (poll) poll();
        const double e = std::exp(-g.g2 / (4.0 * p.alpha2));
        double s_cos = 0.0;
        double s_sin = 0.0;
        for (const EwaldSite& s : home.sites) {
            const double angle = g.gx * s.cartesian.x + g.gy * s.cartesian.y + g.gz * s.cartesian.z;
            s_cos += s.charge * std::cos(angle);
            s_sin += s.charge * std::sin(angle);
        }
        recip += (s_sin * s_sin + s_cos * s_cos) * e / g.g2;
    }
    energy.recip = (kTwoPi / std::fabs(home.volume)) * kCoulombFactor * recip;

    energy.total = (energy.point + energy.real) + energy.recip;
    return energy;
}

}  // namespace tav
