// Choice of the supercell expansion that holds about a targeted number of sites.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "records.h"

namespace tav {

struct SupercellExpansionResult {
    std::array<std::int32_t, 3> expansion{1, 1, 1};
    std::int32_t expanded_n_atom_config = 0;
    std::vector<std::string> log;
};

// Grows the axis that is shortest after scaling (ties to the earlier axis in
// the order a, b, c) until the site count passes n_target_sites, then keeps
// whichever of the last two expansions lies nearer (ties to the smaller one).
// Throws std::runtime_error when the growth cannot end or its result does not
// fit the 32-bit site count.
SupercellExpansionResult compute_supercell_expansion(const Lattice& lattice, std::int32_t n_atom_config,
                                                     std::int32_t n_target_sites);

// "SupercellExpansion = [na,nb,nc]: ExpandedNAtomConfig= count"
std::string format_supercell_expansion_line(std::int64_t na, std::int64_t nb, std::int64_t nc,
                                            std::int64_t site_count);

}  // namespace tav
