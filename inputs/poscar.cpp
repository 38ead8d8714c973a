/*
 * Reads a POSCAR file into a Structure and writes a ReadyModel out as POSCAR text. The reader
 * takes the fixed header lines in order: title, scale, three lattice rows, species, counts, an
 * optional Selective dynamics line and the coordinate mode. It turns the scale into three
 * component factors and applies them to the lattice rows and, for Cartesian input, to each
 * position. It then reads one coordinate line per declared atom, in species order. The writer
 * emits scale 1.0 and fixed ten-decimal numbers.
 */
#include "poscar.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "number_text.h"
#include "text_lines.h"
#include "vector_math.h"

namespace tav {

namespace {

constexpr const char* kOpenFailure = "Could not open POSCAR file: ";
constexpr const char* kTooShort = "POSCAR is too short: ";
constexpr const char* kEmptyScale = "POSCAR scale line is empty: ";
constexpr const char* kZeroScale = "POSCAR scale is zero: ";
constexpr const char* kNonPositiveScales = "POSCAR scale factors {} are not all positive: {}";
constexpr const char* kScaleNotFinite = "POSCAR scale factor {} is not finite: {}";
constexpr const char* kScalesNotFinite = "POSCAR scale factors {} are not all finite: {}";
constexpr const char* kNoVolumeToScale = "POSCAR negative scale {} cannot scale a lattice of volume {}: {}";
constexpr const char* kShortVector = "POSCAR {} must have at least 3 numeric values";
constexpr const char* kSpeciesCountMismatch = "Species/count mismatch in POSCAR: ";
constexpr const char* kEndedAfterSelective = "POSCAR ended after Selective dynamics line: ";
constexpr const char* kUnknownMode = "Unknown coordinate mode in POSCAR: ";
constexpr const char* kTooFewCoordinates = "POSCAR has fewer coordinate lines than expected: ";
constexpr const char* kMalformedCoordinate = "Malformed coordinate line in POSCAR: ";

constexpr int kCoordinateDecimals = 10;

// Only the first character is tested, so "Selective" and "sel", or "Direct" and "direct", match
// alike by their initial letter.
bool begins_with_either(const std::string& text, char lower_case, char upper_case) {
    return !text.empty() && (text[0] == lower_case || text[0] == upper_case);
}

// Each number is preceded by a space, so every row built this way starts with one.
void append_fixed_triple(std::string& out, double x, double y, double z) {
    out += ' ';
    out += format_fixed(x, kCoordinateDecimals);
    out += ' ';
    out += format_fixed(y, kCoordinateDecimals);
    out += ' ';
    out += format_fixed(z, kCoordinateDecimals);
}

Vec3 multiply_components(const Vec3& v, const Vec3& factors) {
    return Vec3{v.x * factors.x, v.y * factors.y, v.z * factors.z};
}

}  // namespace

std::vector<std::string> read_poscar_lines(const std::string& path) {
    return read_text_lines(path, kOpenFailure, true);
}

// Tokens after the third are ignored; name only labels the error message.
Vec3 parse_lattice_vector_line(const std::string& line, const std::string& name) {
    const std::vector<std::string> tokens = split_whitespace(line);
    if (tokens.size() < 3) throw std::runtime_error(fill_template(kShortVector, {name}));
    const double x = parse_real(tokens[0]);
    const double y = parse_real(tokens[1]);
    const double z = parse_real(tokens[2]);
    return Vec3{x, y, z};
}

Structure read_poscar_file(const std::string& path) {
    const std::vector<std::string> lines = read_poscar_lines(path);
    // Eight lines are the header alone (title, scale, three rows, species, counts, mode), so a
    // file declaring no atoms can still pass here.
    if (lines.size() < 8) throw std::runtime_error(kTooShort + path);

    Structure structure;
    structure.title = trim(lines[0]);

    const std::vector<std::string> scale_tokens = split_whitespace(lines[1]);
    if (scale_tokens.empty()) throw std::runtime_error(kEmptyScale + path);
    const double scale = parse_real(scale_tokens[0]);
    // Three numbers scale the x, y and z components apart; a second or third
    // token that is not wholly a number makes the rest of the line a comment.
    const bool per_axis =
        scale_tokens.size() >= 3 && is_whole_real(scale_tokens[1]) && is_whole_real(scale_tokens[2]);
    Vec3 factors{scale, scale, scale};
    // Positivity is checked before finiteness, so a NaN factor reports the "not all positive"
    // message; a per-axis line never reaches the volume branch below.
    if (per_axis) {
        factors.y = parse_real(scale_tokens[1]);
        factors.z = parse_real(scale_tokens[2]);
        const std::string written = scale_tokens[0] + ' ' + scale_tokens[1] + ' ' + scale_tokens[2];
        if (!(factors.x > 0.0 && factors.y > 0.0 && factors.z > 0.0)) {
            throw std::runtime_error(fill_template(kNonPositiveScales, {written, path}));
        }
        if (!(std::isfinite(factors.x) && std::isfinite(factors.y) && std::isfinite(factors.z))) {
            throw std::runtime_error(fill_template(kScalesNotFinite, {written, path}));
        }
    } else if (scale == 0.0) {
        // A single zero scale is refused here, before the lattice rows are parsed.
        throw std::runtime_error(kZeroScale + path);
    } else if (std::isnan(scale) || scale == std::numeric_limits<double>::infinity()) {
        // A negative infinity is a cell volume, refused with the rows below.
        throw std::runtime_error(fill_template(kScaleNotFinite, {scale_tokens[0], path}));
    }

    const Lattice rows{parse_lattice_vector_line(lines[2], "vec_a"),
                       parse_lattice_vector_line(lines[3], "vec_b"),
                       parse_lattice_vector_line(lines[4], "vec_c")};
    if (!per_axis && scale < 0.0) {
        // A negative scale is the wanted cell volume: one factor for all rows,
        // so the cell keeps its shape and its handedness.
        const double volume = signed_volume(rows);
        // Example: scale -64 on a unit cube (volume 1) gives factor cbrt(64) = 4 and a cell of
        // volume 64. fabs keeps the factor positive for a left-handed cell. A zero volume or a
        // negative-infinity scale makes the quotient infinite, which the check below refuses.
        const double factor = std::cbrt(-scale / std::fabs(volume));
        if (!(std::isfinite(factor) && factor > 0.0)) {
            throw std::runtime_error(
                fill_template(kNoVolumeToScale, {scale_tokens[0], format_general(volume), path}));
        }
        factors = Vec3{factor, factor, factor};
    }
    structure.lattice.a = multiply_components(rows.a, factors);
    structure.lattice.b = multiply_components(rows.b, factors);
    structure.lattice.c = multiply_components(rows.c, factors);

    const std::vector<std::string> species = split_whitespace(lines[5]);
    const std::vector<std::string> count_tokens = split_whitespace(lines[6]);
    // Every species needs exactly one count token; a mismatch in either direction throws before
    // any count is parsed.
    if (species.size() != count_tokens.size()) {
        throw std::runtime_error(kSpeciesCountMismatch + path);
    }
    std::vector<std::int32_t> counts;
    counts.reserve(count_tokens.size());
    for (const std::string& token : count_tokens) counts.push_back(parse_int32(token));

    // After a Selective dynamics line the mode sits one line lower, so coordinates start at line
    // index 9 instead of 8.
    std::string mode = trim(lines[7]);
    std::size_t first_coordinate_line = 8;
    if (begins_with_either(mode, 's', 'S')) {
        if (lines.size() == 8) throw std::runtime_error(kEndedAfterSelective + path);
        mode = trim(lines[8]);
        first_coordinate_line = 9;
    }
    if (begins_with_either(mode, 'd', 'D')) {
        structure.fractional_coordinates = true;
    } else if (begins_with_either(mode, 'c', 'C')) {
        structure.fractional_coordinates = false;
    } else {
        throw std::runtime_error(kUnknownMode + mode);
    }

    // Summed in 64 bits; the check against the lines present comes before any
    // room is reserved, so a huge declared count allocates nothing.
    std::uint64_t needed = 0;
    for (std::int32_t n : counts) {
        // Negative counts add nothing here, and their inner loop below runs zero times, so such a
        // species contributes no sites.
        if (n > 0) needed += static_cast<std::uint64_t>(n);
    }
    // first_coordinate_line never exceeds lines.size() at this point (the size is at least 8, or
    // at least 9 after a Selective line), so the subtraction cannot wrap.
    const std::uint64_t available = lines.size() - first_coordinate_line;
    if (available < needed) throw std::runtime_error(kTooFewCoordinates + path);

    structure.sites.reserve(static_cast<std::size_t>(needed));
    std::size_t line_index = first_coordinate_line;
    for (std::size_t s = 0; s < species.size(); ++s) {
        for (std::int32_t k = 0; k < counts[s]; ++k, ++line_index) {
            const std::vector<std::string> tokens = split_whitespace(lines[line_index]);
            // Only the first three tokens are read; any Selective dynamics flags after them are
            // ignored.
            if (tokens.size() < 3) throw std::runtime_error(kMalformedCoordinate + path);
            Site site;
            site.kind = species[s];
            site.x = parse_real(tokens[0]);
            site.y = parse_real(tokens[1]);
            site.z = parse_real(tokens[2]);
            // Cartesian positions are lengths in the file's unit and take the
            // scale like the lattice rows; fractional positions are scale-free.
            if (!structure.fractional_coordinates) {
                site.x *= factors.x;
                site.y *= factors.y;
                site.z *= factors.z;
            }
            structure.sites.push_back(std::move(site));
        }
    }
    return structure;
}

std::string format_lattice_row(const Vec3& vec) {
    std::string row;
    append_fixed_triple(row, vec.x, vec.y, vec.z);
    return row;
}

// After the title and scale, every line starts with one space: the lattice and atom rows through
// append_fixed_triple, and the species and count lines explicitly. Kinds and counts come from the
// same list, so those two lines always match in length.
std::string write_poscar_text(const ReadyModel& ready) {
    std::string text = ready.output_prefix;
    text += "\n1.0\n";
    text += format_lattice_row(ready.lattice.a);
    text += '\n';
    text += format_lattice_row(ready.lattice.b);
    text += '\n';
    text += format_lattice_row(ready.lattice.c);
    text += "\n ";
    for (std::size_t i = 0; i < ready.poscar_species_counts.size(); ++i) {
        if (i > 0) text += ' ';
        text += ready.poscar_species_counts[i].kind;
    }
    text += "\n ";
    for (std::size_t i = 0; i < ready.poscar_species_counts.size(); ++i) {
        if (i > 0) text += ' ';
        text += std::to_string(ready.poscar_species_counts[i].count);
    }
    text += "\nDirect\n";
    for (std::size_t i = 0; i < ready.atoms.size(); ++i) {
        if (i > 0) text += '\n';
        const ReadyAtom& atom = ready.atoms[i];
        append_fixed_triple(text, atom.x, atom.y, atom.z);
    }
    return text;
}

}  // namespace tav
