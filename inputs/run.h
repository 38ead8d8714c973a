// One whole job: the guide pipeline prepares the ready model, the solve
// driver searches it.
#pragma once

#include "guide_records.h"
#include "search_records.h"
#include "solve_records.h"

namespace tav {

struct RunInput {
    GuideInput guide;
    SolveOptions solve;  // hooks included
    RuntimeConfig runtime;
};

struct RunResult {
    GuideResult guide;
    SolveResult solve;
};

// Errors of either stage pass unchanged; the guide stage calls no hook.
RunResult run(const RunInput& input);

}  // namespace tav
