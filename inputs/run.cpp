/*
 * Runs the guide stage, passes its ready model with the given solve options and runtime settings
 * to the solve stage, then appends a fixed closing message to the solve messages.
 */
#include "run.h"

#include <utility>

#include "guide.h"
#include "solve.h"

namespace tav {

namespace {

constexpr const char* kRunDone = "run() core stub reached";

}  // namespace

RunResult run(const RunInput& input) {
    RunResult result;
    result.guide = guide(input.guide);
    SolveInput solve_input;
    solve_input.ready = result.guide.ready;
    solve_input.options = input.solve;
    solve_input.runtime = input.runtime;
    result.solve = solve(solve_input);
    result.solve.messages.emplace_back(kRunDone);
    return result;
}

}  // namespace tav
