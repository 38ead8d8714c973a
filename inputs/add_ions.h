// Placement of added sites as orbits of random seed points under symmetry
// operations, scored by the spread of their first neighbour shells.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guide_records.h"
#include "records.h"

namespace tav {

struct AddIonsOptions {
    double shell_width = 1.0;
    double wyc_identity_length = 0.2;
    Vec3 abc_weights{2.0, 2.0, 1.0};
    std::int32_t n_random_seeds = 2000;
    std::uint32_t random_seed = 0;
    // Asked about every 0.1 s of the placement and the scoring; true ends
    // the call with kAddIonsCancelledMessage, and whatever it throws passes
    // through.
    CancelCheck cancel_check;
};

inline constexpr const char* kAddIonsCancelledMessage = "compute_add_ions cancelled";

struct AddedSite {
    Vec3 fractional;  // each component in [0, 1)
    Vec3 cartesian;
};

struct AddIonsResult {
    std::vector<AddedSite> added_sites;
    std::vector<Vec3> chosen_random_seeds;
    double neighbor_distance_max = 0.0;
    std::vector<std::string> log;
};

// A trial gives up after this many seed points in a row whose first image
// falls within `wyc_identity_length` of a placed site: the cell has no room
// left for another site at that distance.
inline constexpr std::uint64_t kMaxRejectedSeedsInRow = 1000000;

// Draws the sequence that srand(`random_seed`) and rand() give, from a
// generator of the call's own: concurrent calls run side by side and a seed
// always gives the same sites.
AddIonsResult compute_add_ions(const Lattice& lattice, const std::vector<Vec3>& existing_fractional,
                               const std::vector<WycOperation>& operations, std::int32_t n_to_add,
                               const AddIonsOptions& options);

}  // namespace tav
