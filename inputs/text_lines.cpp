#include "inputs/text_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace tav {

namespace {

bool is_trim_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The white-space set of the classic locale, fixed here so that no locale
// can change it.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_word(std::string_view text, std::size_t pos, std::string_view word) {
    if (text.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(text[pos + i]) != word[i]) return false;
    }
    return true;
}

// Adds a digit's weight to a running decimal exponent without overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 4;
    const std::int64_t sum = a + b;
    if (sum > kLimit) return kLimit;
    if (sum < -kLimit) return -kLimit;
    return sum;
}

// Scans an optionally signed exponent of decimal digits at `pos`; returns the
// end of the exponent, or `pos` itself when no digit follows.
std::size_t scan_exponent(std::string_view text, std::size_t pos, std::int64_t& exponent) {
    std::size_t i = pos + 1;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !is_digit(text[i])) return pos;
    // Exponents beyond the double range all mean the same; capping keeps the
    // arithmetic in range for any number of digits.
    constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;
    std::int64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (value < kExponentCap) value = value * 10 + (text[i] - '0');
    }
    exponent = negative ? -value : value;
    return i;
}

// A floating-point number in positional notation: digits with an optional
// point, then an optional exponent. `digit_bits` is 1 for decimal (the
// magnitude counts decimal places) and 4 for hexadecimal (binary places).
struct ScannedNumber {
    std::size_t end = 0;            // end of the number in the text
    bool any_nonzero = false;       // a non-zero mantissa digit was seen
    std::int64_t magnitude = 0;     // sign tells whether the value is >= 1 or < 1
};

ScannedNumber scan_positional(std::string_view text, std::size_t pos, bool hex) {
    ScannedNumber out;
    auto digit = [hex](char c) { return hex ? is_hex_digit(c) : is_digit(c); };
    const std::int64_t weight = hex ? 4 : 1;
    std::size_t i = pos;
    std::size_t n_digits = 0;
    std::int64_t place = 0;  // places of the first non-zero digit relative to the point
    bool placed = false;
    std::int64_t integer_digits = 0;
    for (; i < text.size() && digit(text[i]); ++i, ++n_digits) {
        if (text[i] != '0' && !placed) placed = true;
        if (placed) integer_digits = saturating_add(integer_digits, weight);
    }
    if (placed) place = integer_digits;
    if (i < text.size() && text[i] == '.') {
        std::size_t j = i + 1;
        std::int64_t leading_zero_places = 0;
        for (; j < text.size() && digit(text[j]); ++j, ++n_digits) {
            if (!placed) {
                if (text[j] != '0') {
                    placed = true;
                    place = -leading_zero_places;
                } else {
                    leading_zero_places = saturating_add(leading_zero_places, weight);
                }
            }
        }
        if (n_digits > 0) i = j;
    }
    if (n_digits == 0) return out;  // end stays 0: no number
    std::int64_t exponent = 0;
    if (i < text.size() && (hex ? lower(text[i]) == 'p' : lower(text[i]) == 'e')) {
        i = scan_exponent(text, i, exponent);
    }
    out.end = i;
    out.any_nonzero = placed;
    out.magnitude = saturating_add(place, exponent);
    return out;
}

// Leading white space and an optional sign, as both conversions read them;
// returns the position after them.
std::size_t skip_space_and_sign(std::string_view token, bool& negative) {
    std::size_t i = 0;
    while (i < token.size() && is_space(token[i])) ++i;
    negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    return i;
}

std::string shown_path(const std::string& path) {
    std::string shown;
    shown.reserve(path.size());
    for (char c : path) {
        if (c == '\0') {
            shown += "\\0";
        } else {
            shown += c;
        }
    }
    return shown;
}

struct OpenFile {
    int fd = -1;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
};

bool is_regular(const struct stat& info) { return S_ISREG(info.st_mode); }

[[noreturn]] void fail_open(const std::string& open_failure_prefix, const std::string& path) {
    throw std::runtime_error(open_failure_prefix + shown_path(path));
}

}  // namespace

std::string read_regular_file(const std::string& path, const std::string& open_failure_prefix) {
    // The file system would see a path with a NUL byte cut short and open
    // some other file; no file has such a name.
    if (path.find('\0') != std::string::npos) fail_open(open_failure_prefix, path);
    // A FIFO would block the open until a writer comes, a device such as
    // /dev/zero never ends: only a regular file is opened at all, and the
    // open itself never waits, should the path change in between.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !is_regular(info)) fail_open(open_failure_prefix, path);
    const OpenFile file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !is_regular(info)) fail_open(open_failure_prefix, path);
    std::string content;
    char buffer[1 << 16];
    for (;;) {
        const ::ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            fail_open(open_failure_prefix, path);
        }
    }
    return content;
}

std::vector<std::string> read_text_lines(const std::string& path,
                                         const std::string& open_failure_prefix,
                                         bool strip_carriage_return) {
    const std::string content = read_regular_file(path, open_failure_prefix);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        const bool has_feed = end != std::string::npos;
        if (!has_feed) end = content.size();
        std::size_t line_end = end;
        if (has_feed && strip_carriage_return && line_end > start && content[line_end - 1] == '\r') {
            --line_end;
        }
        lines.emplace_back(content, start, line_end - start);
        start = has_feed ? end + 1 : end;
    }
    return lines;
}

std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trim_char(text[begin])) ++begin;
    while (end > begin && is_trim_char(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t begin = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > begin) tokens.emplace_back(text.substr(begin, i - begin));
    }
    return tokens;
}

std::int32_t parse_int32(std::string_view token) {
    bool negative = false;
    std::size_t i = skip_space_and_sign(token, negative);
    if (i >= token.size() || !is_digit(token[i])) throw std::invalid_argument(kInvalidIntegerText);
    // The magnitude saturates just above the 32-bit range, so any number of
    // digits is read without overflow.
    constexpr std::int64_t kCap = std::int64_t{1} << 32;
    std::int64_t magnitude = 0;
    for (; i < token.size() && is_digit(token[i]); ++i) {
        magnitude = magnitude * 10 + (token[i] - '0');
        if (magnitude > kCap) magnitude = kCap;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw std::out_of_range(kIntegerOutOfRangeText);
    }
    return static_cast<std::int32_t>(value);
}

double parse_real(std::string_view token) {
    bool negative = false;
    std::size_t i = skip_space_and_sign(token, negative);
    const char* const base = token.data();
    double value = 0.0;

    if (starts_with_word(token, i, "inf")) {
        value = std::numeric_limits<double>::infinity();
    } else if (starts_with_word(token, i, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else {
        const bool hex = i + 1 < token.size() && token[i] == '0' && lower(token[i + 1]) == 'x';
        ScannedNumber number;
        std::size_t digits_begin = i;
        if (hex) {
            number = scan_positional(token, i + 2, true);
            if (number.end != 0) digits_begin = i + 2;
        }
        // "0x" without hexadecimal digits reads as the number 0.
        const bool read_hex = hex && number.end != 0;
        if (!read_hex) number = scan_positional(token, i, false);
        if (number.end == 0) throw std::invalid_argument(kInvalidRealText);

        const auto format = read_hex ? std::chars_format::hex : std::chars_format::general;
        const auto result = std::from_chars(base + digits_begin, base + number.end, value, format);
        if (result.ec == std::errc::result_out_of_range) {
            // The standard conversion reports both ends of the range; only a
            // value too large is an error, a value too small rounds to zero.
            if (number.any_nonzero && number.magnitude > 0) {
                throw std::out_of_range(kRealOutOfRangeText);
            }
            value = 0.0;
        } else if (result.ec != std::errc() || result.ptr != base + number.end) {
            throw std::invalid_argument(kInvalidRealText);
        }
    }
    return negative ? -value : value;
}

}  // namespace tav
