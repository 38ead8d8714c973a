// Locale-independent number text shared by every writer of logs, energies
// and coordinates.
#pragma once

#include <cstdint>
#include <string>

namespace tav {

// Six significant digits in the general notation, as printf "%g" writes a
// double in the "C" locale (8 -> "8", 1e-7 -> "1e-07").
std::string format_general(double value);

// "true" or "false".
inline const char* format_flag(bool value) { return value ? "true" : "false"; }

// Fixed notation, correctly rounded (ties to even) from the exact binary value,
// independent of the process locale.
std::string format_fixed(double value, std::int32_t decimals);

// The line that reports one Ewald evaluation, `suffix` after its closing
// parenthesis.
std::string format_energy_line(std::int32_t rg_find_factor, double total, std::uint64_t n_sites,
                               const std::string& suffix);

}  // namespace tav
