#include "inputs/wyc_file.h"

#include <filesystem>
#include <fstream>
#include <locale>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tav {

namespace {

constexpr const char* kCouldNotOpen = "Could not open wyc file: ";
constexpr const char* kNulInPath = "wyc file path contains a NUL character: ";
constexpr const char* kCouldNotRead = "Could not read wyc file: ";
constexpr const char* kMalformedHeader = "Malformed wyc header in: ";
constexpr const char* kMissingLabel = "Missing label for wyc entry ";
constexpr const char* kMissingValue = "Missing matrix value for wyc entry ";
constexpr const char* kInPath = " in: ";

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// A failed extraction is a missing or malformed value, unless the stream
// itself broke; an I/O error must not pass for a short file.
void check_read_error(const std::ifstream& in, const std::string& path) {
    if (in.bad()) fail(kCouldNotRead + path);
}

}  // namespace

WycFile parse_wyc_file(const std::string& path) {
    // An embedded NUL would silently open the file named by the path's prefix.
    if (path.find('\0') != std::string::npos) fail(kNulInPath + path);
    // A directory opens as a stream but yields no text.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) fail(kCouldNotOpen + path);
    std::ifstream in;
    in.imbue(std::locale::classic());
    in.open(path);
    if (!in.is_open()) fail(kCouldNotOpen + path);

    WycFile file;
    if (!(in >> file.header_key) || !(in >> file.declared_n_wyc)) {
        check_read_error(in, path);
        fail(kMalformedHeader + path);
    }
    // The declared count is not trusted for sizing: the entries grow as read.
    for (std::int32_t i = 0; i < file.declared_n_wyc; ++i) {
        WycEntry entry;
        if (!(in >> entry.label)) {
            check_read_error(in, path);
            fail(kMissingLabel + std::to_string(i) + kInPath + path);
        }
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 4; ++c) {
                if (!(in >> entry.matrix.matrix[r][c])) {
                    check_read_error(in, path);
                    fail(kMissingValue + std::to_string(i) + " (row " + std::to_string(r) +
                         ", col " + std::to_string(c) + ")" + kInPath + path);
                }
            }
        }
        file.entries.push_back(std::move(entry));
    }
    return file;
}

SymmetryModel parse_wyc_file_to_symmetry_model(const std::string& path,
                                               std::int32_t space_group) {
    WycFile file = parse_wyc_file(path);
    SymmetryModel model;
    model.space_group = space_group;
    model.from_spglib = false;
    model.wyc_operations.reserve(file.entries.size());
    for (const WycEntry& entry : file.entries) model.wyc_operations.push_back(entry.matrix);
    return model;
}

}  // namespace tav
