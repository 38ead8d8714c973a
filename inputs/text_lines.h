// Line reading, trimming, tokenising and the number conversions shared by
// every text reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

inline constexpr const char* kInvalidIntegerText = "invalid stoi argument";
inline constexpr const char* kIntegerOutOfRangeText = "stoi argument out of range";
inline constexpr const char* kInvalidRealText = "invalid stold argument";
inline constexpr const char* kRealOutOfRangeText = "stold argument out of range";

// The whole content of the regular file at `path`, less one UTF-8 byte-order
// mark (EF BB BF) at its very start. A path that names no
// regular file (a directory, a FIFO, a device) or that holds a NUL byte
// throws std::runtime_error(open_failure_prefix + path), with each NUL of
// the path written as \0 so that the text never names another file.
std::string read_regular_file(const std::string& path, const std::string& open_failure_prefix);

// The whole file split at line feeds. A line feed at the very end starts no
// further line. When `strip_carriage_return` is set, a carriage return just
// before a line feed counts as part of the line ending. Throws
// read_regular_file's error when the file cannot be opened.
std::vector<std::string> read_text_lines(const std::string& path, const std::string& open_failure_prefix,
                                         bool strip_carriage_return);

// Removes space, tab, carriage return and line feed from both ends (not
// vertical tab or form feed).
std::string trim(std::string_view text);

// Maximal runs of characters other than space, tab, line feed, vertical tab,
// form feed and carriage return.
std::vector<std::string> split_whitespace(std::string_view text);

// strtoll in the "C" locale, base 10: leading white space, an optional sign
// and the longest run of decimal digits; the rest is ignored.
// std::invalid_argument "invalid stoi argument" without a digit,
// std::out_of_range "stoi argument out of range" outside 32 bits.
std::int32_t parse_int32(std::string_view token);

// strtod in the "C" locale: the longest leading floating-point number
// (decimal, hexadecimal, infinity or not-a-number words), correctly rounded
// to double, whatever the process locale.
// std::invalid_argument "invalid stold argument" without one,
// std::out_of_range "stold argument out of range" when too large for a double;
// a value too small for a double keeps its rounded value (a subnormal or a
// zero of its sign).
double parse_real(std::string_view token);

// True when parse_real would read the whole token as its number (the value
// may still be out of range); a token with anything after the number is not one.
bool is_whole_real(std::string_view token);

}  // namespace tav
