// The add-sites Monte Carlo spec text: whether it declares added kinds, how
// many, and the fields of an AddSitesMonteCarloSpec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "add_sites_monte_carlo.h"
#include "records.h"

namespace tav {

struct AddSitesMonteCarloSpecFile {
    bool present = false;
    std::int32_t n_add_kind = 0;
    Vec3 add_meshes;
    double min_distance_between_added_sites = 0.0;
    std::int32_t n_monte_carlo = 0;
    std::int32_t monte_carlo_monitor_index = 0;
    std::vector<AddedKind> added_kinds;
};

AddSitesMonteCarloSpecFile parse_add_sites_monte_carlo_spec(const std::string& path);

// Lines split at line feeds; a carriage return stays with its line.
std::vector<std::string> read_solver_text_lines(const std::string& path);

bool is_comment_or_blank(const std::string& line);

}  // namespace tav
