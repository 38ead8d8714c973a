/*
 * Formats numbers with std::to_chars, so no text depends on the process locale, and fills message
 * templates by plain substring search.
 */
#include "number_text.h"

#include <charconv>
#include <cmath>

namespace tav {

std::string format_general(double value) {
    char buffer[32];
    // Six significant digits in general notation fit the 32-character buffer for any double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

std::string format_fixed(double value, std::int32_t decimals) {
    if (!std::isfinite(value)) {
        // Non-finite values are spelled here, with their sign, so the fixed path below only ever
        // sees finite values.
        if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
        return value < 0 ? "-inf" : "inf";
    }
    if (decimals < 0) decimals = 0;
    // std::to_chars rounds from the exact binary value with ties to even and
    // never consults the locale. The buffer holds 309 integer digits plus the
    // requested decimals.
    std::string out(static_cast<std::size_t>(decimals) + 330, '\0');
    const auto result =
        std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
    out.resize(static_cast<std::size_t>(result.ptr - out.data()));
    return out;
}

std::string format_energy_line(std::int32_t rg_find_factor, double total, std::uint64_t n_sites,
                               const std::string& suffix) {
    std::string line = kRgFindFactorLabel;
    line += std::to_string(rg_find_factor);
    line += ": total_e= ";
    line += format_fixed(total, 10);
    line += " eV (";
    // An n_sites of 0 makes the per-atom value infinite or NaN, which format_fixed still writes as
    // text.
    line += format_fixed(total / static_cast<double>(n_sites), 10);
    line += " eV/atom, Nsite= ";
    line += std::to_string(n_sites);
    line += ")";
    line += suffix;
    return line;
}

std::string fill_template(std::string_view text, std::initializer_list<std::string_view> values) {
    constexpr std::string_view kMark = "{}";
    std::string out;
    std::size_t from = 0;
    for (const std::string_view value : values) {
        const std::size_t mark = text.find(kMark, from);
        // Values beyond the last mark are dropped: fill_template("a {} b {}", {"1"}) gives "a 1 b
        // {}", while a third value for a two-mark text is never written.
        if (mark == std::string_view::npos) break;
        out.append(text, from, mark - from);
        out.append(value);
        from = mark + kMark.size();
    }
    out.append(text, from);
    return out;
}

}  // namespace tav
