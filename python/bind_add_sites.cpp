// Module function that reads the add-sites Monte Carlo spec text.
#include "inputs/monte_carlo_spec.h"
#include "python/bindings.h"
#include "python/convert_add_sites.h"

namespace tav::python {

py::dict bind_parse_add_sites_monte_carlo_spec(std::string path) {
    return add_sites_monte_carlo_spec_file_to_dict(parse_add_sites_monte_carlo_spec(path));
}

}  // namespace tav::python
