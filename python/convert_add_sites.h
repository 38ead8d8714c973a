// Dict forms of the add-sites Monte Carlo: its spec, options and result, and
// the record of the spec text.
#pragma once

#include <pybind11/pybind11.h>

#include "add_sites_monte_carlo.h"
#include "monte_carlo_spec.h"

namespace tav::python {

namespace py = pybind11;

AddSitesMonteCarloSpec add_sites_monte_carlo_spec_from_dict(const py::dict& d);
AddSitesMonteCarloOptions add_sites_monte_carlo_options_from_dict(const py::dict& d);
py::dict add_sites_monte_carlo_result_to_dict(const AddSitesMonteCarloResult& result);
py::dict add_sites_monte_carlo_spec_file_to_dict(const AddSitesMonteCarloSpecFile& file);

}  // namespace tav::python
