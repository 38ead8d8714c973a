// POSCAR files (the layout with a species line): the reader takes more than
// the writer produces, and the writer does not go through a Structure.
#pragma once

#include <string>
#include <vector>

#include "records.h"

namespace tav {

// The scale line holds one positive multiplier, one negative number (the cell
// volume: one factor for all rows), or three positive numbers (factors of the
// x, y and z components); lattice rows and Cartesian coordinates take it, and
// Direct coordinates are stored as written. Every site gets oxidation 0.
Structure read_poscar_file(const std::string& path);

std::vector<std::string> read_poscar_lines(const std::string& path);

Vec3 parse_lattice_vector_line(const std::string& line, const std::string& name);

// Scale 1.0, Direct mode, the species lines from `poscar_species_counts`, the
// atoms as stored; no line feed after the last atom line.
std::string write_poscar_text(const ReadyModel& ready);

std::string format_lattice_row(const Vec3& vec);

}  // namespace tav
