// The solve driver: the reference energy, the search space and this rank's
// share of it, the chunk loop (plain, or paced by a time budget), the
// extremes with their structures, the "[SOLVE]" summary and the optional
// swap refinement.
#pragma once

#include "solve_records.h"

namespace tav {

// Runs on the calling thread and calls the options' hooks from it; whatever
// a hook or a called part throws passes unchanged, and a cancel check that
// returns true ends the call with "solve cancelled".
SolveResult solve(const SolveInput& input);

}  // namespace tav
