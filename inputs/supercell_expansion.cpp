/*
 * Chooses how many times to repeat the cell along a, b and c so that the supercell holds close to
 * a requested number of sites, logging every expansion tried and marking the chosen one. Growth
 * goes one cell at a time on the axis with the smallest scaled length, so the supercell stays as
 * near cubic as single steps allow. It stops at the first count above the target.
 */
#include "supercell_expansion.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "vector_math.h"

namespace tav {

namespace {

constexpr const char* kBelowNAtomConfigLine = "NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]";
constexpr const char* kChosenMark = " *";
constexpr const char* kClosingPrefix = "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [";
constexpr const char* kNoGrowthError =
    "compute_supercell_expansion requires NAtomConfig of at least 1 when NTargetSites >= NAtomConfig, got NAtomConfig=";
constexpr const char* kDegenerateRowError =
    "compute_supercell_expansion requires lattice rows of finite, non-zero length; row ";
constexpr const char* kOutOfRangeError =
    "compute_supercell_expansion: the nearest supercell holds more sites than a 32-bit count: ";

std::string bracketed(std::int64_t na, std::int64_t nb, std::int64_t nc) {
    return std::to_string(na) + "," + std::to_string(nb) + "," + std::to_string(nc) + "]";
}

}  // namespace

std::string format_supercell_expansion_line(std::int64_t na, std::int64_t nb, std::int64_t nc,
                                            std::int64_t site_count) {
    return "SupercellExpansion = [" + bracketed(na, nb, nc) +
           ": ExpandedNAtomConfig= " + std::to_string(site_count);
}

SupercellExpansionResult compute_supercell_expansion(const Lattice& lattice, std::int32_t n_atom_config,
                                                     std::int32_t n_target_sites) {
    SupercellExpansionResult result;
    // When fewer sites are targeted than one cell holds, the expansion stays at its default of [1,
    // 1, 1] with the cell's own count.
    if (n_target_sites < n_atom_config) {
        result.expanded_n_atom_config = n_atom_config;
        result.log.emplace_back(kBelowNAtomConfigLine);
        return result;
    }
    // Without sites per cell the count never grows and the loop would not end.
    if (n_atom_config < 1) {
        throw std::runtime_error(kNoGrowthError + std::to_string(n_atom_config));
    }
    const double lengths[3] = {length(lattice.a), length(lattice.b), length(lattice.c)};
    // A zero or non-finite length defeats the comparison, so one axis would grow
    // alone, one step per cell, up to the target.
    for (int r = 0; r < 3; ++r) {
        if (!std::isfinite(lengths[r]) || lengths[r] == 0.0) {
            throw std::runtime_error(kDegenerateRowError + std::string(1, "abc"[r]));
        }
    }

    // Factors and counts in 64 bits: the grown factor and the count that passes
    // the target may both exceed the 32-bit range.
    std::int64_t n[3] = {1, 1, 1};
    const std::int64_t target = n_target_sites;
    const std::int64_t per_cell = n_atom_config;
    result.log.push_back(format_supercell_expansion_line(1, 1, 1, per_cell));
    std::int64_t previous[3] = {1, 1, 1};
    std::int64_t count = per_cell;
    // The body runs at least once, so the log holds at least two lines at the end and previous
    // holds the last count not above the target.
    do {
        previous[0] = n[0];
        previous[1] = n[1];
        previous[2] = n[2];
        const double sa = static_cast<double>(n[0]) * lengths[0];
        const double sb = static_cast<double>(n[1]) * lengths[1];
        const double sc = static_cast<double>(n[2]) * lengths[2];
        // c grows only when it is strictly shorter than both others. For example, lengths 3, 4, 5
        // with 2 sites per cell and a target of 10 grow a, then b, then c, giving counts 4, 8, 16.
        if (std::min(sa, sb) > sc) {
            ++n[2];
        } else if (sa > sb) {
            ++n[1];
        } else {
            ++n[0];
        }
        count = n[2] * n[1] * n[0] * per_cell;
        result.log.push_back(format_supercell_expansion_line(n[0], n[1], n[2], count));
    } while (count <= target);

    const std::int64_t previous_count = previous[2] * previous[1] * previous[0] * per_cell;
    const std::int64_t* kept = previous;
    std::int64_t kept_count = previous_count;
    // In that example |16 - 10| = 6 is not below |8 - 10| = 2, so [2,2,1] with 8 sites is kept and
    // its line marked.
    if (std::llabs(count - target) < std::llabs(previous_count - target)) {
        kept = n;
        kept_count = count;
        result.log.back() += kChosenMark;
    } else {
        // The previous expansion's line is the one before the last.
        result.log[result.log.size() - 2] += kChosenMark;
    }
    // Only the kept count is checked, since the count that passed the target may be discarded.
    if (kept_count > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error(kOutOfRangeError + std::to_string(kept_count));
    }
    result.log.push_back(kClosingPrefix + bracketed(kept[0], kept[1], kept[2]));
    for (int r = 0; r < 3; ++r) result.expansion[r] = static_cast<std::int32_t>(kept[r]);
    result.expanded_n_atom_config = static_cast<std::int32_t>(kept_count);
    return result;
}

}  // namespace tav
