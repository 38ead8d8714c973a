// Records of a guide job and its outcome.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "records.h"
#include "search_records.h"

namespace tav {

struct Composition {
    std::vector<KindCount> entries;
    std::int32_t n_target_sites = 0;
    std::string number_fixed_at = "O";  // carried for the driver
};

struct Recipe {
    std::string from_kind;
    std::vector<std::string> to;
};

// Row r holds R[r][0], R[r][1], R[r][2], t[r]; a new operation is the identity.
struct WycOperation {
    std::array<std::array<double, 4>, 3> matrix{
        {{1.0, 0.0, 0.0, 0.0}, {0.0, 1.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 0.0}}};
};

struct SymmetryModel {
    std::int32_t space_group = 1;
    std::vector<WycOperation> wyc_operations;
    bool from_spglib = false;
};

struct GuideOptions {
    std::int32_t n_random_seeds = 2000;
    double shell_width = 1.0;
    double wyc_identity_length = 0.2;
    Vec3 abc_weights{2.0, 2.0, 1.0};
    double chop_level = 100.0;
    std::int32_t target_cpu_time_sec = 600;
    bool strict_no_added_sites = false;
    bool skip_rg_optimization = false;
    bool skip_ewald_evaluation = false;
    std::int32_t fixed_rg_find_factor = -1;  // below 1: none
    // Asked about every 0.1 s of the site placement and the energy
    // calibration; true ends the guide with kGuideCancelledMessage, and
    // whatever it throws passes through.
    CancelCheck cancel_check;
};

struct GuideInput {
    Structure structure;
    Composition composition;
    std::vector<KindOxidation> charges;
    std::vector<Recipe> recipes;
    bool has_supercell_expansion = false;
    std::array<std::int32_t, 3> supercell_expansion{1, 1, 1};
    SymmetryModel symmetry;
    GuideOptions options;
};

struct ResolvedAssignment {
    std::string from_kind;
    std::vector<KindCount> assigned_counts;
};

struct GuideResult {
    ReadyModel ready;
    std::int32_t n_atom_config = 0;
    std::array<std::int32_t, 3> supercell_expansion{1, 1, 1};
    std::int32_t rg_find_factor = 1;
    std::vector<ResolvedAssignment> resolved_assignments;
    std::vector<std::string> messages;
};

}  // namespace tav
