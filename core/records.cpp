/*
 * Builds the supercell of a ready model and converts between ready models and structures.
 * supercell_site_count gates expand_atoms_to_supercell: a zero count yields no sites, and an
 * overflowing count throws before anything is reserved. Each site shifts a primitive fractional
 * coordinate by its cell index and divides by the expansion, so it stays fractional in the lattice
 * that supercell_lattice scales by the same factors.
 */
#include "records.h"

#include <stdexcept>
#include <string>

#include "vector_math.h"

namespace tav {

namespace {

constexpr const char* kSiteCountOverflow = "Supercell site count exceeds 64 bits: ";

}  // namespace

std::uint64_t supercell_site_count(const ReadyModel& model) {
    const auto& e = model.supercell_expansion;
    if (e[0] <= 0 || e[1] <= 0 || e[2] <= 0) {
        return 0;
    }
    // A wrapped count would pass for a small (even empty) supercell.
    std::uint64_t count = static_cast<std::uint64_t>(model.atoms.size());
    for (std::int32_t factor : e) {
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(factor), &count)) {
            throw std::runtime_error(kSiteCountOverflow + std::to_string(model.atoms.size()) + " atoms x " +
                                     std::to_string(e[0]) + " x " + std::to_string(e[1]) + " x " +
                                     std::to_string(e[2]));
        }
    }
    return count;
}

std::vector<Site> expand_atoms_to_supercell(const ReadyModel& model) {
    std::vector<Site> sites;
    const std::uint64_t total = supercell_site_count(model);
    if (total == 0) {
        return sites;
    }
    // Reserving after the count is known and checked means the vector grows once.
    sites.reserve(static_cast<std::size_t>(total));
    const std::int32_t nx = model.supercell_expansion[0];
    const std::int32_t ny = model.supercell_expansion[1];
    const std::int32_t nz = model.supercell_expansion[2];
    const double dnx = static_cast<double>(nx);
    const double dny = static_cast<double>(ny);
    const double dnz = static_cast<double>(nz);
    for (std::int32_t i = 0; i < nx; ++i) {
        for (std::int32_t j = 0; j < ny; ++j) {
            for (std::int32_t k = 0; k < nz; ++k) {
                for (const ReadyAtom& atom : model.atoms) {
                    Site site;
                    site.kind = atom.kind;
                    // An atom at x = 0.5 with nx = 2 lands at 0.25 in cell i = 0 and at (1 + 0.5)
                    // / 2 = 0.75 in cell i = 1.
                    site.x = (static_cast<double>(i) + atom.x) / dnx;
                    site.y = (static_cast<double>(j) + atom.y) / dny;
                    site.z = (static_cast<double>(k) + atom.z) / dnz;
                    site.oxidation = atom.oxidation;
                    sites.push_back(std::move(site));
                }
            }
        }
    }
    return sites;
}

Lattice supercell_lattice(const ReadyModel& model) {
    const auto& e = model.supercell_expansion;
    return Lattice{scale(model.lattice.a, static_cast<double>(e[0])),
                   scale(model.lattice.b, static_cast<double>(e[1])),
                   scale(model.lattice.c, static_cast<double>(e[2]))};
}

Structure structure_from_ready_model(const ReadyModel& model) {
    Structure structure;
    structure.title = model.output_prefix;
    structure.lattice = model.lattice;
    structure.fractional_coordinates = true;
    // Only the primitive atoms are copied; the expansion and the recipes are not carried into the
    // structure.
    structure.sites.reserve(model.atoms.size());
    for (const ReadyAtom& atom : model.atoms) {
        structure.sites.push_back(Site{atom.kind, atom.x, atom.y, atom.z, atom.oxidation});
    }
    return structure;
}

ReadyModel ready_model_from_structure(const Structure& structure, std::int32_t rg_find_factor) {
    ReadyModel model;
    model.lattice = structure.lattice;
    model.atoms.reserve(structure.sites.size());
    for (const Site& site : structure.sites) {
        model.atoms.push_back(ReadyAtom{site.kind, site.oxidation, site.x, site.y, site.z});
    }
    // An expansion of [1, 1, 1] makes the structure its own cell; recipes stay empty and
    // chop_level keeps its default.
    model.supercell_expansion = {1, 1, 1};
    model.rg_find_factor = rg_find_factor;
    model.output_prefix = structure.title;
    return model;
}

}  // namespace tav
