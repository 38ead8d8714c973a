// Reader of wyc files: the symmetry operations that place added ions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guide_records.h"

namespace tav {

struct WycEntry {
    std::string label;
    WycOperation matrix;
};

struct WycFile {
    std::string header_key;
    std::int32_t declared_n_wyc = 0;
    std::vector<WycEntry> entries;
};

// Tokens separated by any white space: header key, count, then per entry a
// label and the 3 x 4 matrix row by row; anything after the last declared
// entry is ignored.
WycFile parse_wyc_file(const std::string& path);

// The operations of the file in file order; the header, count and labels are
// dropped and `space_group` is taken as given.
SymmetryModel parse_wyc_file_to_symmetry_model(const std::string& path, std::int32_t space_group);

}  // namespace tav
