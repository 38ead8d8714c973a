// Full Ewald energy of a ready model's supercell, and the fixed-decimal
// number text shared by every writer of energies and coordinates.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

namespace tav {

struct EwaldEnergy {
    std::int32_t rg_find_factor = 0;
    std::uint64_t n_sites = 0;
    double total = 0.0;
    double real = 0.0;
    double point = 0.0;
    double recip = 0.0;
};

// The factor and chop level are arguments; the model's own fields are not read.
EwaldEnergy compute_ewald_energy(const ReadyModel& model, std::int32_t rg_find_factor,
                                 double chop_level);

std::string format_energy_line(std::int32_t rg_find_factor, double total, std::uint64_t n_sites,
                               const std::string& suffix);

// Fixed notation, correctly rounded (ties to even) from the exact binary value,
// independent of the process locale.
std::string format_fixed(double value, std::int32_t decimals);

}  // namespace tav
