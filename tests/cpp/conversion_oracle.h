// Compares the readers' integer and real conversions with the C library's
// strtoll and strtod in the classic locale (glibc's _l forms), an independent
// reading of the same number forms: equal values (bit for bit, any NaN equal
// to any NaN), and the documented error where the C library finds no number
// or a value out of range.
#pragma once

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "text_lines.h"

namespace tav_fuzz {

namespace detail {

// The classic locale, whatever the process has set.
inline locale_t classic_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

enum class Outcome { kValue, kInvalid, kOutOfRange, kOther };

inline const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::kValue:
            return "a value";
        case Outcome::kInvalid:
            return "invalid argument";
        case Outcome::kOutOfRange:
            return "out of range";
        case Outcome::kOther:
            return "another exception";
    }
    return "?";
}

template <typename Convert>
Outcome outcome_of(Convert convert) {
    try {
        convert();
        return Outcome::kValue;
    } catch (const std::invalid_argument&) {
        return Outcome::kInvalid;
    } catch (const std::out_of_range&) {
        return Outcome::kOutOfRange;
    } catch (...) {
        return Outcome::kOther;
    }
}

inline std::string integer_disagreement(const std::string& token) {
    errno = 0;
    char* end = nullptr;
    const long long expected = strtoll_l(token.c_str(), &end, 10, classic_locale());
    Outcome want = Outcome::kValue;
    if (end == token.c_str()) {
        want = Outcome::kInvalid;
    } else if (errno == ERANGE || expected < std::numeric_limits<std::int32_t>::min() ||
               expected > std::numeric_limits<std::int32_t>::max()) {
        want = Outcome::kOutOfRange;
    }
    std::int32_t got = 0;
    const Outcome have = outcome_of([&] { got = tav::parse_int32(token); });
    if (have != want) {
        return std::string("integer conversion gave ") + outcome_name(have) + ", C library " +
               outcome_name(want);
    }
    if (have == Outcome::kValue && got != expected) {
        return "integer conversion gave " + std::to_string(got) + ", C library " + std::to_string(expected);
    }
    return {};
}

inline std::string real_disagreement(const std::string& token) {
    errno = 0;
    char* end = nullptr;
    const double expected = strtod_l(token.c_str(), &end, classic_locale());
    Outcome want = Outcome::kValue;
    if (end == token.c_str()) {
        want = Outcome::kInvalid;
    } else if (errno == ERANGE && std::isinf(expected)) {
        want = Outcome::kOutOfRange;  // too large; too small reads as the rounded value
    }
    double got = 0.0;
    const Outcome have = outcome_of([&] { got = tav::parse_real(token); });
    if (have != want) {
        return std::string("real conversion gave ") + outcome_name(have) + ", C library " +
               outcome_name(want);
    }
    if (have == Outcome::kValue) {
        const bool same =
            (std::isnan(got) && std::isnan(expected)) || std::memcmp(&got, &expected, sizeof got) == 0;
        if (!same) return "real conversion gave a value other than the C library's";
    }
    return {};
}

}  // namespace detail

// Empty when both conversions agree with the C library on `token`. The C
// library reads up to the first NUL byte; the conversions get the whole
// token, so a NUL must end their number too.
inline std::string conversion_disagreement(const std::string& token) {
    std::string d = detail::integer_disagreement(token);
    if (d.empty()) d = detail::real_disagreement(token);
    return d;
}

}  // namespace tav_fuzz
