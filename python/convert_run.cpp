#include "python/convert_run.h"

#include "python/convert_guide.h"

namespace tav::python {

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
