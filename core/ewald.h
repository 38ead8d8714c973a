// Full Ewald energy of a ready model's supercell and the geometry it shares
// with the incremental cache.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "records.h"
#include "vector_math.h"

namespace tav {

// Units: Å, elementary charges, eV.
inline constexpr double kCoulombFactor = 14.39964547058623;
// k/2: every unordered real-space pair is met twice.
inline constexpr double kHalfCoulombFactor = 7.199822735293115;
// Weight of the site count in the choice of the splitting parameter.
inline constexpr double kAlphaWeight = 0.7071067811865475;
inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
// Start of the running minimum of the corner distances.
inline constexpr double kCornerDistanceStart = 1e10;

struct EwaldEnergy {
    std::int32_t rg_find_factor = 0;
    std::uint64_t n_sites = 0;
    double total = 0.0;
    double real = 0.0;
    double point = 0.0;
    double recip = 0.0;
};

struct EwaldSite {
    Vec3 fractional;
    Vec3 cartesian;
    double charge = 0.0;
};

// Corner 4i + 2j + l is i·A + j·B + l·C.
using CellCorners = std::array<Vec3, 8>;

// The supercell, or one periodic image of it (home lattice and volume, own
// shifted corners and sites).
struct EwaldCell {
    std::vector<EwaldSite> sites;
    Lattice lattice;
    CellCorners corners{};
    double volume = 0.0;  // signed triple product A·(B×C)
};

struct ReciprocalVector {
    double gx = 0.0;
    double gy = 0.0;
    double gz = 0.0;
    double g2 = 0.0;  // |G|·|G| of the computed length
};

// The charge-independent numbers of one evaluation; neither rg_find_factor
// nor chop_level enters alpha or the cut-offs.
struct EwaldParameters {
    double tiny = 0.0;
    double alpha2 = 0.0;
    double alpha = 0.0;
    double r_cut = 0.0;
    double g_cut = 0.0;
};

// Called between blocks of one evaluation's work (a row of image cells or of
// reciprocal vectors, a site's images, a reciprocal vector) so that a caller
// can stop a long sum by throwing.
using EwaldPoll = std::function<void()>;

struct ImageShift {
    std::int64_t da = 0;
    std::int64_t db = 0;
    std::int64_t dc = 0;
};

// The factor and chop level are arguments; the model's own fields are not read.
EwaldEnergy compute_ewald_energy(const ReadyModel& model, std::int32_t rg_find_factor, double chop_level,
                                 const EwaldPoll& poll = {});

EwaldCell build_ewald_cell(const ReadyModel& model);

// The home cell first, then the accepted images in search order.
std::vector<EwaldCell> collect_image_cells(const EwaldCell& home, double r_cut, std::int64_t n,
                                           const EwaldPoll& poll = {});

// Full sphere of vectors tiny < |G| < g_cut, coefficient of b3 running fastest.
std::vector<ReciprocalVector> collect_reciprocal_vectors(const Vec3& b1, const Vec3& b2, const Vec3& b3,
                                                         double g_cut, double tiny,
                                                         std::int32_t rg_find_factor,
                                                         const EwaldPoll& poll = {});

void compute_cell_corners(EwaldCell& cell);
CellCorners compute_cell_corners(const Lattice& lattice);

// Shared by the full sum and the incremental cache so that both see the same
// geometry bit for bit.
EwaldParameters ewald_parameters(std::uint64_t n_sites, double volume, double chop_level);
// 2π(B×C)/V, 2π(C×A)/V, 2π(A×B)/V with the signed volume.
std::array<Vec3, 3> reciprocal_basis(const Lattice& lattice, double volume);
// rg_find_factor times the integer part of r_cut/|A+B+C| (at least 1), in 64 bits.
std::int64_t image_index_bound(const Lattice& lattice, double r_cut, std::int32_t rg_find_factor);
inline Vec3 shift_offset(const ImageShift& s) {
    return Vec3{static_cast<double>(s.da), static_cast<double>(s.db), static_cast<double>(s.dc)};
}
// The index triples of the accepted images (home cell excluded), in search order.
std::vector<ImageShift> select_image_shifts(const Lattice& lattice, const CellCorners& home_corners,
                                            double r_cut, std::int64_t n, const EwaldPoll& poll = {});

}  // namespace tav
