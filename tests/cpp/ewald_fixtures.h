// Small ionic crystals and helpers shared by the Ewald, cache and
// calibration tests.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ewald.h"
#include "records.h"

namespace ewald_fixtures {

inline constexpr double kCoulomb = 14.39964547058623;

inline tav::Lattice cubic(double a) { return {{a, 0, 0}, {0, a, 0}, {0, 0, a}}; }

// Maps a fractional coordinate into [0, 1): wrap(1.25) gives 0.25 and wrap(-0.25) gives 0.75.
inline double wrap(double x) { return x - std::floor(x); }

// Built once on first use; these are the four fcc positions in fractional coordinates of the cubic
// cell.
inline const std::vector<std::array<double, 3>>& fcc_points() {
    static const std::vector<std::array<double, 3>> points{
        {0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
    return points;
}

// Adds the fcc sublattice shifted by `shift`.
inline void add_fcc(tav::ReadyModel& model, const std::string& kind, double charge,
                    std::array<double, 3> shift) {
    for (const auto& p : fcc_points()) {
        model.atoms.push_back(tav::ReadyAtom{kind, charge, wrap(p[0] + shift[0]), wrap(p[1] + shift[1]),
                                             wrap(p[2] + shift[2])});
    }
}

inline tav::ReadyModel rock_salt(double a) {
    tav::ReadyModel model;
    model.lattice = cubic(a);
    add_fcc(model, "Na", 1.0, {0, 0, 0});
    // With this shift, the Na at (0, 0.5, 0.5) is paired with a Cl at (0.5, 0.5, 0.5); the cell
    // holds eight ions and its charges sum to zero.
    add_fcc(model, "Cl", -1.0, {0.5, 0, 0});
    model.output_prefix = "rock_salt";
    return model;
}

inline tav::ReadyModel caesium_chloride(double a) {
    tav::ReadyModel model;
    model.lattice = cubic(a);
    // Two ions, the second at the body centre, with charges of +1 and -1.
    model.atoms = {{"Cs", 1.0, 0, 0, 0}, {"Cl", -1.0, 0.5, 0.5, 0.5}};
    model.output_prefix = "caesium_chloride";
    return model;
}

inline tav::ReadyModel zinc_blende(double a) {
    tav::ReadyModel model;
    model.lattice = cubic(a);
    add_fcc(model, "Zn", 1.0, {0, 0, 0});
    // The quarter-diagonal shift puts each S at (0.25, 0.25, 0.25) from an fcc site; 4 × +1 and 4
    // × -1 cancel.
    add_fcc(model, "S", -1.0, {0.25, 0.25, 0.25});
    model.output_prefix = "zinc_blende";
    return model;
}

inline tav::ReadyModel fluorite(double a) {
    tav::ReadyModel model;
    model.lattice = cubic(a);
    add_fcc(model, "Ca", 2.0, {0, 0, 0});
    add_fcc(model, "F", -1.0, {0.25, 0.25, 0.25});
    // Two F sublattices give twelve ions, with 4 × 2 + 8 × (-1) = 0.
    add_fcc(model, "F", -1.0, {0.75, 0.75, 0.75});
    model.output_prefix = "fluorite";
    return model;
}

// A low-symmetry cell with unequal charges, net neutral.
inline tav::ReadyModel triclinic_mix() {
    tav::ReadyModel model;
    model.lattice = {{4.1, 0.0, 0.0}, {0.9, 3.7, 0.0}, {-0.6, 0.8, 5.2}};
    // The charges sum to 2 - 1 - 1.5 + 0.5 + 1 - 1 = 0.
    model.atoms = {{"A", 2.0, 0.1, 0.2, 0.3},    {"B", -1.0, 0.6, 0.1, 0.8}, {"C", -1.5, 0.35, 0.7, 0.45},
                   {"D", 0.5, 0.85, 0.55, 0.05}, {"E", 1.0, 0.2, 0.9, 0.7},  {"F", -1.0, 0.5, 0.4, 0.2}};
    model.output_prefix = "triclinic";
    return model;
}

// The supercell of a model as the structure that the searches work on.
inline tav::Structure supercell_structure(const tav::ReadyModel& model) {
    tav::Structure s;
    s.title = model.output_prefix;
    s.lattice = tav::supercell_lattice(model);
    s.sites = tav::expand_atoms_to_supercell(model);
    return s;
}

// The model is rebuilt from the structure at `factor`, and the energy is computed at that same
// factor.
inline double full_total(const tav::Structure& s, std::int32_t factor, double chop = 8.0) {
    return tav::compute_ewald_energy(tav::ready_model_from_structure(s, factor), factor, chop).total;
}

// The first factor whose total repeats that of the factor before.
inline std::int32_t converged_factor(const tav::ReadyModel& model, double chop = 8.0) {
    double previous = tav::compute_ewald_energy(model, 1, chop).total;
    for (std::int32_t f = 2; f < 50; ++f) {
        const double current = tav::compute_ewald_energy(model, f, chop).total;
        // Doubles are compared exactly; if the totals at 3 and 4 are equal, the result is 3.
        if (current == previous) return f - 1;
        previous = current;
    }
    // No two successive factors from 1 to 49 gave the same total.
    return -1;
}

}  // namespace ewald_fixtures
