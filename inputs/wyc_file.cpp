/*
 * Reads a wyc file as white-space separated tokens from its fully read text, building one entry
 * per declared operation, and converts the result into a symmetry model that keeps only the
 * matrices. Any missing or unreadable token throws std::runtime_error naming the path.
 */
#include "wyc_file.h"

#include <locale>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "text_lines.h"

namespace tav {

namespace {

constexpr const char* kCouldNotOpen = "Could not open wyc file: ";
constexpr const char* kMalformedHeader = "Malformed wyc header in: ";
constexpr const char* kMissingLabel = "Missing label for wyc entry ";
constexpr const char* kMissingValue = "Missing matrix value for wyc entry ";
constexpr const char* kInPath = " in: ";

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

}  // namespace

WycFile parse_wyc_file(const std::string& path) {
    // Read whole first, so that an I/O error cannot pass for a short file.
    std::istringstream in(read_regular_file(path, kCouldNotOpen));
    // The classic locale stops a global locale's digit grouping or decimal separator from changing
    // how numbers are read.
    in.imbue(std::locale::classic());

    WycFile file;
    // The count must read as a 32-bit integer; a zero or negative count gives a file with no
    // entries.
    if (!(in >> file.header_key) || !(in >> file.declared_n_wyc)) {
        fail(kMalformedHeader + path);
    }
    // The declared count is not trusted for sizing: the entries grow as read.
    for (std::int32_t i = 0; i < file.declared_n_wyc; ++i) {
        WycEntry entry;
        if (!(in >> entry.label)) {
            fail(kMissingLabel + std::to_string(i) + kInPath + path);
        }
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                if (!(in >> entry.matrix.matrix[r][c])) {
                    fail(kMissingValue + std::to_string(i) + " (row " + std::to_string(r) + ", col " +
                         std::to_string(c) + ")" + kInPath + path);
                }
            }
        }
        // An entry is stored only after its label and all twelve values have been read, so on
        // return a positive declared count equals the number of entries.
        file.entries.push_back(std::move(entry));
    }
    return file;
}

SymmetryModel parse_wyc_file_to_symmetry_model(const std::string& path, std::int32_t space_group) {
    WycFile file = parse_wyc_file(path);
    SymmetryModel model;
    model.space_group = space_group;
    model.from_spglib = false;
    model.wyc_operations.reserve(file.entries.size());
    for (const WycEntry& entry : file.entries) model.wyc_operations.push_back(entry.matrix);
    return model;
}

}  // namespace tav
