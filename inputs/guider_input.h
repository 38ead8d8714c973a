// A guider text file, with the POSCAR file it names, turned into the input
// of the guide pipeline.
#pragma once

#include <cstdint>
#include <string>

#include "guide_records.h"
#include "guider_file.h"
#include "run.h"

namespace tav {

// Only the first recipe line is used. Its POSCAR name is joined to
// `base_dir` (an empty `base_dir` leaves it as it is); the POSCAR file is
// read, and its title replaced by the line's output prefix.
GuideInput normalize_guider_text(const GuiderTextFile& file, const std::string& base_dir);

// An empty `base_dir` means the guider file's own directory.
GuideInput parse_guider_text_to_guide_input(const std::string& guider_path, const std::string& base_dir);

// The guide input above with default solve options and a single rank.
RunInput parse_guider_text_to_run_input(const std::string& guider_path, const std::string& base_dir);

// n_target_sites x fraction, rounded to the nearest integer with halves away
// from zero. A product that is not finite or leaves the 32-bit range throws
// std::runtime_error naming the kind.
std::int32_t target_site_count(std::int32_t n_target_sites, double fraction, const std::string& kind);

// The directory part of a path: without its last component and the
// separators before it ("/" and "\" both count); a root stays, a bare name
// gives "".
std::string guider_directory(const std::string& path);

// `name` under `base`: an absolute name or an empty base leaves the name as
// it is; otherwise one separator is put between them unless `base` ends in one.
std::string join_poscar_path(const std::string& base, const std::string& name);

}  // namespace tav
