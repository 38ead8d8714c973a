// Locale-independent number text shared by every writer of logs, energies
// and coordinates.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tav {

// Six significant digits in the general notation, as printf "%g" writes a
// double in the "C" locale (8 -> "8", 1e-7 -> "1e-07").
std::string format_general(double value);

// "true" or "false".
inline const char* format_flag(bool value) { return value ? "true" : "false"; }

// Fixed notation, correctly rounded (ties to even) from the exact binary value,
// independent of the process locale.
std::string format_fixed(double value, std::int32_t decimals);

// The text that opens every line reporting an Ewald evaluation.
inline constexpr const char* kRgFindFactorLabel = "RGFindFactor= ";

// The line that reports one Ewald evaluation, `suffix` after its closing
// parenthesis.
std::string format_energy_line(std::int32_t rg_find_factor, double total, std::uint64_t n_sites,
                               const std::string& suffix);

// `text` with its "{}" marks replaced by `values` in order, so that each
// message with values in it is written as one searchable template. Marks
// inside the values are left alone; marks beyond the values stay as written.
std::string fill_template(std::string_view text, std::initializer_list<std::string_view> values);

}  // namespace tav
