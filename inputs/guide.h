// Preparation of a ready model from a guide input: supercell expansion,
// species, recipe allocation, added sites, atoms and recipes, and the
// calibration of the Ewald range factor.
#pragma once

#include <cstdint>
#include <vector>

#include "guide_records.h"
#include "recipe_allocation.h"
#include "records.h"

namespace tav {

// Throws std::runtime_error for an explicit expansion that does not match the
// target site count, for the strict-mode allocation errors, for Cartesian
// coordinates on a singular lattice and for counts beyond the 32-bit range.
GuideResult guide(const GuideInput& input);

// Runs of adjacent sites of one kind; a kind that comes back after another
// opens a second run.
std::vector<PrimitiveCellion> build_species_runs(const std::vector<Site>& sites,
                                                 const std::vector<KindOxidation>& charges);

// The sites dealt out in input order, n_primitive of them to each cellion's
// group; dealing stops when the sites run out.
std::vector<std::vector<Site>> split_sites_by_kind(const std::vector<Cellion>& cellions,
                                                   const std::vector<Site>& sites);

// The structure's sites with fractional coordinates: Cartesian ones are
// mapped through the inverse of the lattice (rows a, b, c); a singular
// lattice throws std::runtime_error.
std::vector<Site> fractional_sites(const Structure& structure);

// Sites requested from add ions for a shortage of `delta_need` supercell
// sites in a supercell of `primitive_cells` cells: each site added to the
// primitive cell appears once per cell, so the shortage is rounded up to
// whole cells.
std::int32_t primitive_sites_to_add(std::int32_t delta_need, std::int32_t primitive_cells);

}  // namespace tav
