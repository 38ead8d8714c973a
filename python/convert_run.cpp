/*
 * Converts the top-level run records between C++ and Python dicts by handing each part to the
 * guide, guide-result and solve converters. Reading starts from a default RunInput and overwrites
 * only the parts whose keys are present.
 */
#include "convert_run.h"

#include "convert_guide.h"
#include "convert_guide_result.h"
#include "convert_solve.h"
#include "dict_access.h"

namespace tav::python {

RunInput run_input_from_dict(const py::dict& d) {
    RunInput input;
    // Read first, so a missing `guide` key fails in the lookup inside record before `solve` or
    // `runtime` is touched.
    input.guide = guide_input_from_dict(record(d, "guide"));
    if (has_key(d, "solve")) input.solve = solve_options_from_dict(record(d, "solve"));
    if (has_key(d, "runtime")) input.runtime = runtime_from_dict(record(d, "runtime"));
    return input;
}

py::dict run_result_to_dict(const RunResult& result) {
    py::dict d;
    d["guide"] = guide_result_to_dict(result.guide);
    d["solve"] = solve_result_to_dict(result.solve);
    return d;
}

py::dict run_input_to_dict(const RunInput& input) {
    py::dict runtime;
    runtime["use_mpi"] = input.runtime.use_mpi;
    runtime["world_size"] = input.runtime.world_size;
    runtime["rank"] = input.runtime.rank;

    py::dict d;
    d["guide"] = guide_input_to_dict(input.guide);
    d["solve"] = py::dict();
    d["runtime"] = runtime;
    return d;
}

}  // namespace tav::python
