// Module functions of the add-sites Monte Carlo: reading its spec text and
// running it.
#include "add_sites_monte_carlo.h"
#include "bindings.h"
#include "convert_add_sites.h"
#include "convert_structures.h"
#include "hooks.h"
#include "monte_carlo_spec.h"

namespace tav::python {

// The path is passed through as given, and the parsed spec file comes back as a dict.
py::dict bind_parse_add_sites_monte_carlo_spec(std::string path) {
    return add_sites_monte_carlo_spec_file_to_dict(parse_add_sites_monte_carlo_spec(path));
}

// Reads the host structure, the spec and the options from their dicts and adds a Python cancel
// check; unlike compute_add_ions, the run keeps the interpreter lock throughout.
py::dict bind_run_add_sites_monte_carlo(py::dict structure, py::dict spec, py::dict options) {
    const Structure host = structure_from_dict(structure);
    const AddSitesMonteCarloSpec monte_carlo = add_sites_monte_carlo_spec_from_dict(spec);
    AddSitesMonteCarloOptions settings = add_sites_monte_carlo_options_from_dict(options);
    settings.cancel_check = make_python_cancel_check();
    return add_sites_monte_carlo_result_to_dict(run_add_sites_monte_carlo(host, monte_carlo, settings));
}

}  // namespace tav::python
