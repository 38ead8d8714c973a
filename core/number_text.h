// Locale-independent number text shared by every log writer.
#pragma once

#include <string>

namespace tav {

// Six significant digits in the general notation, as printf "%g" writes a
// double in the "C" locale (8 -> "8", 1e-7 -> "1e-07").
std::string format_general(double value);

// "true" or "false".
inline const char* format_flag(bool value) { return value ? "true" : "false"; }

}  // namespace tav
